// The web server: HTTP/1.0 on TCP port 80, every page behind the operator's
// login (HTTP Basic, checked against the user file). Pages are generated
// into a temporary file of the connection on the RAM disk /www and sent as
// files: the home page from the boot line, status, configuration, the
// current event log, the command log, the start-up script and text views
// of /nvfs files, and the library-control page.
#pragma once

#include <stdio.h>

#include "pf/types.h"

#define HTTPD_ROOT "/www"
#define HTTPD_HOME "/www/home.htm"
#define HTTPD_PATH_MAX 80     // request path, terminator included
#define HTTPD_REQUEST_MAX 4096  // request line and headers

PF_BEGIN_DECLS

extern int httpdRunning;
extern int httpdTid;
extern int httpdDebug;
extern int httpdReadTimeout;  // seconds a client has to send its request
extern int httpdMaxConns;     // connections served at once
extern int rmuDebug;

// Creates /www and starts "tHttpd"; 0 (also when running) or -1.
int httpdInit(void);
int httpdShutdown(void);
int httpdServer(void);
// Serves the request on connection socket conn; number names its page.
int httpdProc(int conn, int number);

// Page makers: each writes the page of connection number into its
// temporary file and sets path (HTTPD_PATH_MAX bytes) to that file's name.
// 0, or -1 when no page was made.
int httpdMakeHomePage(char* path, int number);
int httpdMakeStatusPage(char* path, int number);
int httpdMakeConfigPage(char* path, int number);
int httpdMakeCurrentLogPage(char* path, int number);
int httpdMakeCdbLogPage(char* path, int number);
int httpdMakeTxtFile(char* path, int number, const char* file);
int httpdMakeNoResourcePage(char* path, int number);
// The library-control page (path with its query).
int httpdChangerPage(char* path, int number);

FILE* httpdOpenTempFile(char* path, int number);
void httpdMakePageTop(FILE* file, const char* title);
void httpdMakePageBottom(FILE* file);
int txtToHttp(FILE* in, FILE* out);

// Request parsing, for the server and its tests: the request's path (after
// "GET ", HTTPD_PATH_MAX bytes) and its Basic credentials (user and pass
// phrase, 64 bytes each). 0, or -1 (no GET and path, path too long, no or
// malformed credentials).
int httpdRequestPath(const char* request, char* path);
int httpdRequestCredentials(const char* request, char* user, char* pass);
// TRUE when a /nvfs path (as "/nvfs/...") may be shown as text.
BOOL httpdTextViewAllowed(const char* file);

PF_END_DECLS
