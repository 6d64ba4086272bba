// Basic types of the emulated Windows kernel: fixed widths that match the
// 32-bit x86 platform (ULONG is 32 bits on every host, WCHAR is 16 bits and
// never wchar_t), strings, lists, GUIDs, object attributes and the common
// macros. Nothing here pulls in a host C library header.
#pragma once

#ifndef _NTDEF_H_EMU
#define _NTDEF_H_EMU

#if defined(__i386__)
// On 32-bit x86 the callee pops its own arguments under stdcall, so a routine and each pointer
// used to call it must agree on NTAPI. On other hosts the macro is empty and both sides fall back
// to the default convention.
#define NTAPI __attribute__((stdcall))
#define FASTCALL __attribute__((fastcall))
#else
#define NTAPI
#define FASTCALL
#endif
#define NTAPI_INLINE NTAPI
#ifndef __cdecl
#if defined(__i386__)
#define __cdecl __attribute__((cdecl))
#else
#define __cdecl
#endif
#endif
#define NTSYSAPI
#define NTKERNELAPI
#define NTHALAPI
#define NTSYSCALLAPI
#define DECLSPEC_IMPORT
#define DECLSPEC_NORETURN __attribute__((noreturn))
#define FORCEINLINE inline __attribute__((always_inline))
#define POINTER_ALIGNMENT
#define RESTRICTED_POINTER
#define UNALIGNED

#ifdef __cplusplus
#define EXTERN_C extern "C"
#define EMU_BEGIN_C extern "C" {
#define EMU_END_C }
#else
#define EXTERN_C extern
#define EMU_BEGIN_C
#define EMU_END_C
#endif

#ifndef IN
#define IN
#endif
#ifndef OUT
#define OUT
#endif
#ifndef OPTIONAL
#define OPTIONAL
#endif
#ifndef CONST
#define CONST const
#endif
#ifndef VOID
#define VOID void
#endif

#ifndef NULL
#ifdef __cplusplus
// C++ does not convert a void pointer to other pointer types implicitly, so the C definition would
// break assignments such as a typed pointer set to NULL.
#define NULL __null
#else
#define NULL ((void *)0)
#endif
#endif

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

// Gives drivers and the emulation one vocabulary of scalar, string, list and status types whose
// widths do not depend on the host's data model. LONG and ULONG are built on int because long is
// 64 bits on many 64-bit hosts, while the _PTR types follow the compiler's pointer width. The
// structures further down are built from these names, and the macros at the end work on them: they
// fill object attributes, classify status values and step from a member back to its record.
typedef void *PVOID;
typedef void *PVOID64;
typedef const void *PCVOID;
typedef char CHAR;
typedef short SHORT;
typedef int LONG;
typedef signed char SCHAR;
typedef unsigned char UCHAR;
typedef unsigned short USHORT;
typedef unsigned int ULONG;
typedef unsigned int DWORD;
typedef unsigned short WORD;
typedef unsigned char BYTE;
typedef int INT;
typedef unsigned int UINT;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef long long LONG64;
typedef unsigned long long ULONG64;
typedef unsigned long long DWORD64;
typedef int LONG32;
typedef unsigned int ULONG32;
typedef signed char INT8;
typedef unsigned char UINT8;
typedef short INT16;
typedef unsigned short UINT16;
typedef int INT32;
typedef unsigned int UINT32;
typedef long long INT64;
typedef unsigned long long UINT64;
typedef __INTPTR_TYPE__ LONG_PTR;
typedef __UINTPTR_TYPE__ ULONG_PTR;
typedef __INTPTR_TYPE__ INT_PTR;
typedef __UINTPTR_TYPE__ UINT_PTR;
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR DWORD_PTR;
typedef ULONG_PTR KAFFINITY;
// In C++ this is a distinct type from both wchar_t and char16_t, so a wide or u-prefixed literal
// needs a cast before it can be passed as PCWSTR, and its elements must really be 16 bits wide.
typedef unsigned short WCHAR;
// One byte wide: storing a wider flag test keeps only the low eight bits, so 0x100 becomes 0,
// which reads as FALSE. Compare with zero before assigning.
typedef UCHAR BOOLEAN;
typedef int BOOL;
typedef char CCHAR;
typedef short CSHORT;
typedef ULONG CLONG;
typedef LONG NTSTATUS;
typedef ULONG LOGICAL;
typedef ULONG LCID;
typedef void *HANDLE;
typedef ULONG ACCESS_MASK;

typedef CHAR *PCHAR, *LPCH, *PCH, *PSZ;
// PCCHAR is taken here by the pointer to constant CHAR, so the pointer to the CCHAR type carries
// the name PCCHAR_MUTABLE instead.
typedef const CHAR *PCCHAR, *LPCCH, *PCCH, *PCSZ, *PCSTR, *LPCSTR;
typedef CHAR *PSTR, *LPSTR;
typedef SHORT *PSHORT;
typedef LONG *PLONG;
typedef UCHAR *PUCHAR;
typedef USHORT *PUSHORT;
typedef ULONG *PULONG;
typedef DWORD *PDWORD, *LPDWORD;
typedef BYTE *PBYTE;
typedef LONGLONG *PLONGLONG;
typedef ULONGLONG *PULONGLONG;
typedef LONG_PTR *PLONG_PTR;
typedef ULONG_PTR *PULONG_PTR;
typedef SIZE_T *PSIZE_T;
typedef WCHAR *PWCHAR, *PWCH, *LPWCH, *PWSTR, *LPWSTR;
typedef const WCHAR *PCWCH, *LPCWCH, *PCWSTR, *LPCWSTR;
typedef BOOLEAN *PBOOLEAN;
typedef CCHAR *PCCHAR_MUTABLE;
typedef HANDLE *PHANDLE;
typedef NTSTATUS *PNTSTATUS;
typedef ACCESS_MASK *PACCESS_MASK;
typedef PVOID *PPVOID;

// The halves overlay QuadPart in little-endian order. LowPart is unsigned and only HighPart
// carries the sign: a QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// Lists are circular and run through a head of this same type. An empty list is a head whose two
// links point at itself, so a zeroed head is not an empty list.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY *Flink;
  struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY, *RESTRICTED_POINTER PRLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY *Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// The text need not be terminated, so code must go by Length. For the three characters abc with a
// terminator in the buffer, Length is 6 and MaximumLength is 8.
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminating zero
  USHORT MaximumLength;  // bytes of the buffer
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING, OEM_STRING, *POEM_STRING;
typedef const STRING *PCSTRING;
typedef const ANSI_STRING *PCANSI_STRING;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID, *LPGUID;
typedef const GUID *LPCGUID, *PCGUID;
typedef GUID IID;

// DEFINE_GUID declares the GUID; with INITGUID defined before the include it
// also defines it, weak so that several translation units may do so (the
// platform's headers use a select-any definition for the same purpose).
#ifdef INITGUID
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  EXTERN_C const GUID __attribute__((weak)) name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else
// Without INITGUID this is a declaration alone, so some translation unit must define the GUID or
// the link fails where it is used.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  EXTERN_C const GUID name
#endif

#ifdef __cplusplus
#define REFGUID const GUID &
#else
#define REFGUID const GUID *
#endif

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L
// The union of the flags above: 0x2 + 0x10 + 0x20 + 0x40 + 0x80 + 0x100 + 0x200 + 0x400 = 0x7F2. A
// new flag must be added here too.
#define OBJ_VALID_ATTRIBUTES 0x000007F2L

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES *PCOBJECT_ATTRIBUTES;

// The name is stored as a pointer, so the UNICODE_STRING and its buffer must outlive each use of
// the attributes. The argument p is evaluated once per field and must have no side effects.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = NULL;         \
  } while (0)

// A sign test, so informational values (top bits 01) pass along with success values, while
// warnings fail: 0x80000005 is negative as an NTSTATUS, and its top two bits give 2 in NT_WARNING.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define FIELD_OFFSET(type, field) ((LONG)__builtin_offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type *)0)->field))
#define RTL_SIZEOF_THROUGH_FIELD(type, field) \
  (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
#define RTL_NUMBER_OF(A) (sizeof(A) / sizeof((A)[0]))
#define ARRAYSIZE(A) RTL_NUMBER_OF(A)
// Subtracts the member's offset from its address: a member at offset 8 found at 0x1008 yields a
// record at 0x1000. The address must be that of the named member inside a real record; a null
// address does not give a null result.
#define CONTAINING_RECORD(address, type, field) \
  ((type *)(((PCHAR)(address)) - (ULONG_PTR)(&((type *)0)->field)))
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define DBG_UNREFERENCED_PARAMETER(P) ((void)(P))
#define DBG_UNREFERENCED_LOCAL_VARIABLE(V) ((void)(V))
#define ARGUMENT_PRESENT(ArgumentPointer) ((CHAR *)((ULONG_PTR)(ArgumentPointer)) != (CHAR *)NULL)
#define C_ASSERT(e) typedef char __C_ASSERT__##__LINE__[(e) ? 1 : -1]
#define MAXLONG 0x7fffffff
#define MAXULONG 0xffffffff
#define MAXUSHORT 0xffff
#define MAXUCHAR 0xff
#define MAXLONGLONG (0x7fffffffffffffffLL)

// The platform's min/max macros are not provided: they would break every
// host C++ header that the emulation and the tests include after this one.

#define ANSI_NULL ((CHAR)0)
#define UNICODE_NULL ((WCHAR)0)
// The largest even value a USHORT holds, which is 32767 characters of two bytes each.
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)

#endif
