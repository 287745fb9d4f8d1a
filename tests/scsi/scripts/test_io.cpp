// A small initiator program for the bus tests: one command from the I/O
// table whose address the word `pIoTable` holds, through selection,
// messages, command, data and status, following a disconnection to the
// reselection with IDENTIFY and queue tag.
//
// I/O table (DSA): 0 select word; 8 message-out entry; 16 command entry;
// 24 data entry; 32 status entry; 40 message-in entry (1 byte); 48 the
// reselection's tag message entry (2 bytes); 56 the extended message's
// length entry; 64 its bytes.
// Interrupt codes: 0x10 done; 0x11 extended message in; 0x12 MESSAGE
// REJECT in; 0xF0 unexpected phase (IGNORE WIDE RESIDUE puts its count
// into the length buffer and goes on); 0xF1 unexpected message; 0x20 SIGP
// while waiting for reselection.
#include "scripts.h"

using namespace scripts;

void scriptsBuild(Program& p) {
    p.label("start");
    p.load(0x10, 4, sym("pIoTable"));  // DSA
    p.selectTable(0, true, lab("reselected"));
    p.moveTable(PH_MSG_OUT, 8);
    p.label("phases");
    p.jump(lab("command"), when(PH_COMMAND));
    p.jump(lab("dataIn"), when(PH_DATA_IN));
    p.jump(lab("dataOut"), when(PH_DATA_OUT));
    p.jump(lab("status"), when(PH_STATUS));
    p.jump(lab("msgIn"), when(PH_MSG_IN));
    p.jump(lab("msgOut"), when(PH_MSG_OUT));
    p.intr(0xF0);
    p.label("command");
    p.moveTable(PH_COMMAND, 16);
    p.jumpRel("phases");
    p.label("dataIn");
    p.moveTable(PH_DATA_IN, 24);
    p.jumpRel("phases");
    p.label("dataOut");
    p.moveTable(PH_DATA_OUT, 24);
    p.jumpRel("phases");
    p.label("status");
    p.moveTable(PH_STATUS, 32);
    p.jumpRel("phases");
    p.label("msgOut");
    p.moveTable(PH_MSG_OUT, 8);
    p.jumpRel("phases");
    p.label("msgIn");
    p.moveTable(PH_MSG_IN, 40);
    p.jump(lab("complete"), ifData(0x00));
    p.jump(lab("disconnect"), ifData(0x04));
    p.jump(lab("ack"), ifData(0x02));  // SAVE DATA POINTER
    p.jump(lab("ack"), ifData(0x03));  // RESTORE POINTERS
    p.jump(lab("extended"), ifData(0x01));
    p.jump(lab("rejected"), ifData(0x07));
    p.jump(lab("residue"), ifData(0x23));
    p.intr(0xF1);
    p.label("residue");  // IGNORE WIDE RESIDUE: its count into the length buffer
    p.clear(ACK);
    p.moveTable(PH_MSG_IN, 56);
    p.clear(ACK);
    p.jumpRel("phases");
    p.label("ack");
    p.clear(ACK);
    p.jumpRel("phases");
    p.label("extended");
    p.clear(ACK);
    p.moveTable(PH_MSG_IN, 56);  // length
    p.clear(ACK);
    p.moveTable(PH_MSG_IN, 64);  // the bytes (the table gives the count)
    p.intr(0x11);
    p.label("rejected");
    p.intr(0x12);
    p.label("disconnect");
    p.clear(ACK);
    p.waitDisconnect();
    p.waitReselect(lab("signalled"));
    p.label("reselected");
    p.moveTable(PH_MSG_IN, 40);  // IDENTIFY
    p.clear(ACK);
    p.jump(lab("phases"), whenNot(PH_MSG_IN));
    p.moveTable(PH_MSG_IN, 48);  // SIMPLE QUEUE TAG, tag
    p.clear(ACK);
    p.jump(lab("phases"));
    p.label("complete");
    p.clear(ACK);
    p.waitDisconnect();
    p.intr(0x10);
    p.label("signalled");
    p.intr(0x20);
}
