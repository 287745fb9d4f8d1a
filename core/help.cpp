// Operator help tables and the pager that lists them; `uptime` and `grabTar`.
#include "core/help.h"

#include <stdio.h>

#include "core/csEvent.h"

extern "C" {

// The platform's tar library's usage text; an image without the library
// prints nothing.
int tarHelp(void) __attribute__((weak));

const char* const helpTable[] = {
    "help                       Print this list",
    "cleHelp                    Print Command Log Entry info",
    "diagHelp                   Print Diagnostic Help info",
    "hlthChkHelp                Print Health Check Help info",
    "ioHelp                     Print I/O Utilities Help info",
    "mapHelp                    Print Device Map Help info",
    "netHelp                    Print Network Help info",
    "snmpHelp                   Print SNMP Help info",
    "userHelp                   Print User account info",
    "",
    "h         [n]              Print (or set) shell history",
    "pwd                        Print working path",
    "shellLock                  Lock or unlock shell command interface",
    "version                    Print Version info",
    "whoami                     Print user name",
    "",
    "",
    "clearReservation [devId]  Clear reservation on a target (may reset target)",
    "diagBoot                  Shutdown and restart in diagnostic mode",
    "initializeBox             Delete all device maps, restore factory defaults, reboot",
    "saveConfig <index>        Saves configuration. Index may be 1 to 4",
    "restoreConfig <index>     Restores configuration. Index may be 1 to 4",
    "ridTag [\"value\"]        Display and set serial number of replaced base unit",
    "disableCC [option]        Disable Command and Control Interface",
    "                          option 1 - Report as Invalid (Zol mode)",
    "                          option 2 - Fully disabled",
    "enableCC                  Enable Command and Control Interface",
    "scsiRescan [chan]         Rescan SCSI Channel (all if chan not specified)",
    "scsiShow                  Display info for SCSI Channels",
    "fcShow                    Display info for Fibre Channels",
    "fcShowDevs                Display devices available on each Fibre Channel",
    "fcShowNames               Display Node and Port names for Fibre Channels",
    "hostTypeShow              Display Default Host Type settings",
    "loggerDump [count]        Display Logger Dump Records",
    "loggerDumpCurrent [level] Display Logger Dump Records for current boot",
    "reboot                    Shut down and restart",
    "reset                     Restart without shut down",
    "setFcScsiChanMask [chan],[scsi],[allow]  Set Channel Access Control",
    "setFcFrameSize [chan],[size] Set FC Frame Size ",
    "setFcHardId [chan],[id]      Set FC Loop ID",
    "setHost [chan],[\"OS\"]      Set default host type for FC Channel",
    "                             OS may be \"zol\", \"nt\", \"solaris\", \"hpux\", \"kt900\", \"autosense/nt\", ...",
    "setBnxCCLun               Set LUN for Controller Device (typically zero)",
    "showBox                   Display graphic of current hardware configuration",
    "showVersions              Display System Version Information for BootROM, POST, and Application Software",
    "sysConfigShow             Display System Config Parameters",
    "sysVpdShow                Display Vital Product Data",
    "sysVpdShowAll             Display Vital Product Data for all subsystems",
    "sysNodeNameModeSet        Change Fibre Channel Node Name mode",
    "sysNodeNameModeShow       Display current Fibre Channel Node Name mode",
    "targets                   List all known target devices",
    "uptime                    Display time since last boot",
    nullptr,
};

const char* const netHelpTable[] = {
    "arptabShow       - Display a list of known ARP entries",
    "ethAddrSet \"inetaddr\",\"netmask\" - set IP Address",
    "ethDisable       - disable Ethernet port (reboot required)",
    "ethEnable        - enable Ethernet port (reboot required)",
    "gateAddrGet                         - Display Default IP gateway",
    "gateAddrSet \"inetaddr\"            - set Default IP gateway",
    "host \"<func>\",\"hostname\",\"inetaddr\"",
    "       func - \"add\"    - add to host table",
    "            - \"delete\" - delete from host table",
    "            - \"list\"   - list host table",
    "hostNameSet      - set host name",
    "icmpstatShow     - Display statistics for ICMP",
    "ifShow           - Display info about network interfaces",
    "inetstatShow     - Display all Internet protocol sockets",
    "ipstatShow       - Display statistics for IP",
    "macShow          - Display Media Access Control Address",
    "mbufShow         - Display mbuf statistics",
    "route \"<func>\",\"destination\",\"gateway\"",
    "       func - \"add\"    - add route to route table",
    "            - \"delete\" - delete route from route table",
    "            - \"list\"   - list route table",
    "tcpstatShow      - Display statistics for TCP",
    "udpstatShow      - Display statistics for UDP",
    nullptr,
};

const char* const userHelpTable[] = {
    "userAdd    \"username\",\"password\" - Add user to user list",
    "userDelete \"username\",\"password\" - Delete user from user list",
    "userList                         - Display user list",
    nullptr,
};

const char* const diagHelpTable[] = {
    " ** Diagnostic commands:  Available in Diagnostic Mode Only **",
    "elTest                Test Ethernet port w/loop-back cable",
    "fcSlotTest <portnum>  Test specified Fibre Channel port w/loop-back cable",
    "normalBoot            Shutdown and restart in normal mode",
    "scsiChannelTest <x,y> Test specified SCSI Channels w/loop-back cable",
    nullptr,
};

const char* const hlthChkHelpTable[] = {
    "hlthChkIntervalGet            - Display Check Interval",
    "hlthChkIntervalSet <interval> - Set Check Interval",
    "hlthChkLevelGet               - Display Check Level",
    "hlthChkLevelSet <level>       - Set Check Level",
    "hlthChkNow                    - Run Health Check Now",
    nullptr,
};

const char* const mapHelpTable[] = {
    "mapCompressDatabase - Compress Device Map Database (reboot required)",
    "mapRebuildDatabase  - Rebuild Device Map Database (reboot required)",
    "mapShowDatabase     - Display the Map Database",
    "mapShowDevs         - Display currently attached devices",
    "mapWinnowDatabase   - Remove unatached devices from database",
    nullptr,
};

const char* const snmpHelpTable[] = {
    "snmpCommunitiesShow",
    "snmpReadCommunityAdd \"string\",view (1 all, 2 system)",
    "snmpReadCommunityRemove \"string\"",
    "snmpTrapCommunitySet \"string\"",
    "snmpWriteCommunityAdd \"string\",view (1 all, 2 system)",
    "snmpWriteCommunityRemove \"string\"",
    "trapDestAdd \"ipaddress\"",
    "trapDestRemove \"ipaddress\"",
    "trapDestShow",
    nullptr,
};

#define ACCESS_HELP_ROWS(p)                                             \
    p "AccessApply", p "AccessClear <disable code>",                    \
        p "AccessSet [host index],<starting lun>,<ending lun>,<access>", \
        p "ActiveSet", p "ConnectionSet [host index],\"host connection string\"", \
        p "HostShow [host index]", p "InactiveSet", p "NameSet [host index],\"name string\"", \
        p "Show [host index]", p "SparseAccessSet [host index],\"LUN string\"<access>", \
        p "TypeSet [host index]\"OS type string\""

const char* const pvlHelpTable[] = {ACCESS_HELP_ROWS("pvl"), nullptr};
const char* const xfqHelpTable[] = {ACCESS_HELP_ROWS("xfq"), nullptr};

int show_help(const char* const* table) {
    printf("\n");
    for (int k = 1; table && table[k - 1]; k++) {
        if (k % 20 == 0) {
            printf("\nType <CR> to continue, Q<CR> to stop: ");
            fflush(stdout);
            int c = getchar();
            if (c == 'q' || c == 'Q') break;
            printf("\n");
        }
        printf("%s\n", table[k - 1]);
    }
    printf("\nSee User's Guide for more infomation\n\n");
    fflush(stdout);
    return 0;
}

int help(void) { return show_help(helpTable); }
int netHelp(void) { return show_help(netHelpTable); }
int userHelp(void) { return show_help(userHelpTable); }
int diagHelp(void) { return show_help(diagHelpTable); }
int hlthChkHelp(void) { return show_help(hlthChkHelpTable); }
int mapHelp(void) { return show_help(mapHelpTable); }
int snmpHelp(void) { return show_help(snmpHelpTable); }
int pvlHelp(void) { return show_help(pvlHelpTable); }
int xfqHelp(void) { return show_help(xfqHelpTable); }

int uptime(void) {
    csEtimeShow();
    return 0;
}

int grabTar(void) { return tarHelp ? tarHelp() : 0; }

}  // extern "C"
