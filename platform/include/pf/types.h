// Basic types and result conventions of the platform API.
#pragma once

#include <stdint.h>
#include <stddef.h>

typedef int STATUS;
typedef int BOOL;
typedef signed char INT8;
typedef short INT16;
typedef int INT32;
typedef long long INT64;
typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef unsigned char UCHAR;
typedef unsigned short USHORT;
typedef unsigned int UINT;
typedef unsigned long ULONG;

#ifdef __cplusplus
typedef int (*FUNCPTR)(...);
typedef void (*VOIDFUNCPTR)(...);
#else
typedef int (*FUNCPTR)();
typedef void (*VOIDFUNCPTR)();
#endif

#ifndef OK
#define OK 0
#endif
#ifndef ERROR
#define ERROR (-1)
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WAIT_FOREVER (-1)
#define NO_WAIT 0

#define NELEMENTS(a) (sizeof(a) / sizeof((a)[0]))

#ifdef __cplusplus
#define PF_EXTERN_C extern "C"
#define PF_BEGIN_DECLS extern "C" {
#define PF_END_DECLS }
#else
#define PF_EXTERN_C
#define PF_BEGIN_DECLS
#define PF_END_DECLS
#endif

// Cast any function to the platform's generic function pointer.
#define PF_FUNC(f) ((FUNCPTR)(void*)(f))
