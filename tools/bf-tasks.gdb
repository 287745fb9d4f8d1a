# gdb commands for the emulated kernel's tasks. Every task spawned is a
# stack of its own that the processor thread switches to, so `thread apply
# all bt` shows only the task running on the processor thread (and the host
# threads); these show the others:
#
#   (gdb) source tools/bf-tasks.gdb
#   (gdb) bf-tasks              every task: id, name, priority, status, where
#   (gdb) bf-bt TID             the backtrace of one task (its id from bf-tasks)
#   (gdb) bf-bt-all             the backtrace of every task
#
# A task switched out keeps its registers on its own stack (see
# platform/kernel/ctx.cpp); bf-bt loads them into the selected thread for
# the walk and puts the thread's own back afterwards, so use it on a stopped
# live process. The running task and tasks of host threads that entered
# the kernel (tests, tools) are shown by `thread N` and `bt`.

python
import gdb

def _k():
    return gdb.parse_and_eval("kern::K")

def _current():
    cur = _k()["current"]
    try:
        return int(cur["_M_b"]["_M_p"])
    except gdb.error:
        return int(cur)

def _tasks():
    t = _k()["allHead"]
    while int(t) != 0:
        yield t
        t = t["allNext"]

def _status(st):
    if st == 0:
        return "READY"
    names = ["SUSPEND", "PEND", "DELAY", "DEAD"]
    return "+".join(n for b, n in enumerate(names) if st & (1 << b)) or hex(st)

def _arch():
    return gdb.selected_frame().architecture().name()

class BfTasks(gdb.Command):
    """List the emulated kernel's tasks."""
    def __init__(self):
        super().__init__("bf-tasks", gdb.COMMAND_USER)
    def invoke(self, arg, from_tty):
        cur = _current()
        print("%-10s %-16s %4s %-14s %s" % ("TID", "NAME", "PRI", "STATUS", "WHERE"))
        for t in _tasks():
            tcb = t["tcb"]
            where = "running" if int(t) == cur else ("host thread" if bool(t["adopted"]) else "switched out")
            print("0x%08x %-16s %4d %-14s %s" % (int(tcb), tcb["name"].string(), int(tcb["priority"]),
                                                _status(int(tcb["status"])), where))

def _bt(tcbAddr):
    t = gdb.parse_and_eval("((WIND_TCB*)%d)->priv" % tcbAddr)
    tcb = t["tcb"]
    print("--- task %s (0x%08x)" % (tcb["name"].string(), tcbAddr))
    if int(t) == _current() or bool(t["adopted"]):
        print("    running, or on a host thread of its own: 'info threads', 'thread N', 'bt'")
        return
    sp = int(t["ctx"]["sp"])
    word = lambda off: int(gdb.parse_and_eval("*(unsigned*)%d" % (sp + off)))
    arch = _arch()
    if "i386" in arch:
        regs = {"esp": sp + 20, "ebp": word(12), "eip": word(16)}
    elif "powerpc" in arch:
        regs = {"r1": sp + 240, "r31": word(12 + 17 * 4), "lr": word(244), "pc": word(244)}
    else:
        print("    no register layout known for", arch)
        return
    saved = {r: int(gdb.parse_and_eval("$" + r)) for r in regs}
    try:
        for r, v in regs.items():
            gdb.execute("set $%s = %d" % (r, v))
        gdb.execute("bt")
    finally:
        for r, v in saved.items():
            gdb.execute("set $%s = %d" % (r, v))

class BfBt(gdb.Command):
    """Backtrace of one emulated task: bf-bt TID."""
    def __init__(self):
        super().__init__("bf-bt", gdb.COMMAND_USER)
    def invoke(self, arg, from_tty):
        _bt(int(gdb.parse_and_eval(arg)))

class BfBtAll(gdb.Command):
    """Backtrace of every emulated task."""
    def __init__(self):
        super().__init__("bf-bt-all", gdb.COMMAND_USER)
    def invoke(self, arg, from_tty):
        for t in _tasks():
            _bt(int(t["tcb"]))

BfTasks()
BfBt()
BfBtAll()
end
