// Counted strings and their conversions, formatted output, debug output,
// assertions and bug checks.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"

using namespace emu;
using namespace emu::detail;

namespace {

// Runs the fault check first, so an injected failure takes nothing from the pool. Both kinds of
// failure come back as nullptr, and *injected tells them apart.
void *allocateString(SIZE_T bytes, const Site &site, const char *routine, bool *injected) {
  auto &m = M();
  *injected = m.faults.shouldFailAt(routine, kTagStrings, site);
  if (*injected) return nullptr;
  return m.pool.allocate(PagedPool, bytes, kTagStrings, site, routine, false);
}

// The platform's default single-byte code page, Windows-1252: Latin-1 except
// for 0x80-0x9F, which hold typographic characters. The five bytes that page
// leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of
// the same value, as the platform's own table does.
constexpr WCHAR kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

WCHAR cp1252ToUnicode(unsigned char byte) {
  // Just the 32 codes from 0x80 to 0x9F need the table. Byte 0x80 gives entry 0, U+20AC, while
  // 0xE9 lies outside the range and becomes U+00E9 unchanged.
  if (byte >= 0x80 && byte <= 0x9F) return kCp1252High[byte - 0x80];
  return byte;
}

// '?' for a character the code page does not hold.
CHAR unicodeToCp1252(WCHAR character) {
  if (character < 0x80 || (character >= 0xA0 && character <= 0xFF)) return (CHAR)character;
  // Reverse lookup by scanning the table, where the index found plus 0x80 is the byte. U+2019 sits
  // at index 18, so it becomes 0x92.
  for (unsigned i = 0; i < 32; ++i) {
    if (kCp1252High[i] == character) return (CHAR)(0x80 + i);
  }
  return '?';
}

}  // namespace

// Counts the text but does not copy it: the result points into SourceString, which must outlive it
// and must not be handed to RtlFreeUnicodeString unless it came from the pool.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (SourceString == nullptr) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t chars = wideLength(SourceString);
  // Both lengths are 16-bit byte counts, and MaximumLength also covers the terminating zero.
  // Longer texts are cut silently here so that neither count wraps when it is narrowed to USHORT.
  if (chars * 2 > UNICODE_STRING_MAX_BYTES - 2) chars = (UNICODE_STRING_MAX_BYTES - 2) / 2;
  DestinationString->Length = (USHORT)(chars * 2);
  DestinationString->MaximumLength = (USHORT)(chars * 2 + 2);
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
  RtlInitString(DestinationString, SourceString);
}

// Single-byte counterpart of RtlInitUnicodeString, with the same borrowed buffer and the same
// empty result for a null source.
VOID NTAPI RtlInitString(PSTRING DestinationString, PCSZ SourceString) {
  if (SourceString == nullptr) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t chars = std::strlen(SourceString);
  // At this limit MaximumLength becomes 0xFFFF, the largest value a USHORT holds; one character
  // more would wrap it to 0.
  if (chars > 0xFFFE) chars = 0xFFFE;
  DestinationString->Length = (USHORT)chars;
  DestinationString->MaximumLength = (USHORT)(chars + 1);
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

// Single-byte texts convert as the platform's default code page (1252) does.
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                            PCANSI_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
  // The return address has to be taken here, in the exported routine, so that the allocation is
  // attributed to the code that called it and not to a helper.
  Site site = captureSite(__builtin_return_address(0));
  // Allocation draws on paged pool, which may not be touched at DISPATCH_LEVEL, hence the lower
  // limit when a buffer is requested.
  requireIrql("RtlAnsiStringToUnicodeString", AllocateDestinationString ? APC_LEVEL : DISPATCH_LEVEL);
  ULONG chars = SourceString->Length;
  ULONG bytes = chars * 2;
  if (bytes + 2 > UNICODE_STRING_MAX_BYTES + 2) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    bool injected = false;
    auto *buffer = static_cast<PWSTR>(allocateString(bytes + 2, site, "RtlAnsiStringToUnicodeString", &injected));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = (USHORT)(bytes + 2);
  } else if (DestinationString->MaximumLength < bytes) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (ULONG i = 0; i < chars; ++i) {
    DestinationString->Buffer[i] = cp1252ToUnicode((unsigned char)SourceString->Buffer[i]);
  }
  DestinationString->Length = (USHORT)bytes;
  // The terminator is optional. Five characters need 10 bytes: a caller's buffer of 10 is accepted
  // and left without a zero, one of 12 gets it.
  if (DestinationString->MaximumLength >= bytes + 2) DestinationString->Buffer[chars] = 0;
  return STATUS_SUCCESS;
}

// Mirrors RtlAnsiStringToUnicodeString, with one output byte for each UTF-16 unit. A unit outside
// the code page turns into '?' and the call still succeeds, so the conversion can lose text
// without reporting it.
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                            PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("RtlUnicodeStringToAnsiString", AllocateDestinationString ? APC_LEVEL : DISPATCH_LEVEL);
  ULONG chars = SourceString->Length / 2;
  if (AllocateDestinationString) {
    bool injected = false;
    // Length is at most 65535 bytes, so chars is at most 32767 and chars + 1 fits both the
    // allocation and the USHORT MaximumLength.
    auto *buffer = static_cast<PCHAR>(allocateString(chars + 1, site, "RtlUnicodeStringToAnsiString", &injected));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = (USHORT)(chars + 1);
  } else if (DestinationString->MaximumLength < chars) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (ULONG i = 0; i < chars; ++i) {
    DestinationString->Buffer[i] = unicodeToCp1252(SourceString->Buffer[i]);
  }
  DestinationString->Length = (USHORT)chars;
  // A caller's buffer of exactly chars bytes is enough for success but leaves no room for the
  // zero, so readers must go by Length.
  if (DestinationString->MaximumLength > chars) DestinationString->Buffer[chars] = 0;
  return STATUS_SUCCESS;
}

// For strings whose buffer came from the pool, such as those the converting routine allocates.
// Clearing the fields afterwards makes a second call on the same string do nothing.
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer) ExFreePool(AnsiString->Buffer);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

// Copies what fits and reports nothing when it cuts. With a source Length of 10 and a
// MaximumLength of 6, three characters are copied, Length becomes 6 and no zero is written. A
// caller that needs to know must compare the lengths itself.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (SourceString == nullptr || SourceString->Buffer == nullptr) {
    // A null source empties the destination but keeps its buffer and capacity, so the string can
    // be filled again.
    DestinationString->Length = 0;
    return;
  }
  USHORT n = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                      : DestinationString->MaximumLength;
  // memmove, because the two strings may share a buffer.
  std::memmove(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  if (n + 2 <= DestinationString->MaximumLength) DestinationString->Buffer[n / 2] = 0;
}

NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  if (Source->Length == 0) return STATUS_SUCCESS;
  // All or nothing: with Length 6 and MaximumLength 10, appending 6 bytes would need 12, so the
  // call fails and the destination stays as it was.
  if ((ULONG)Destination->Length + Source->Length > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memmove((char *)Destination->Buffer + Destination->Length, Source->Buffer, Source->Length);
  Destination->Length = (USHORT)(Destination->Length + Source->Length);
  if ((ULONG)Destination->Length + 2 <= Destination->MaximumLength) {
    Destination->Buffer[Destination->Length / 2] = 0;
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (Source == nullptr) return STATUS_SUCCESS;
  UNICODE_STRING s;
  // A temporary counted view of Source; no characters are copied until the append.
  RtlInitUnicodeString(&s, Source);
  return RtlAppendUnicodeStringToString(Destination, &s);
}

LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                   BOOLEAN CaseInSensitive) {
  // Folds ASCII a to z and nothing else, so accented letters still differ by case even when
  // CaseInSensitive is set.
  auto fold = [&](WCHAR c) -> WCHAR {
    return (CaseInSensitive && c >= 'a' && c <= 'z') ? (WCHAR)(c - 'a' + 'A') : c;
  };
  size_t n1 = String1->Length / 2, n2 = String2->Length / 2;
  for (size_t i = 0; i < n1 && i < n2; ++i) {
    WCHAR a = fold(String1->Buffer[i]), b = fold(String2->Buffer[i]);
    if (a != b) return (LONG)a - (LONG)b;
  }
  // With a common prefix the shorter string sorts first: "abc" against "abcd" gives 3 - 4 = -1.
  return (LONG)n1 - (LONG)n2;
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                    BOOLEAN CaseInSensitive) {
  // Differing lengths settle the answer without looking at the characters. Folding maps one unit
  // to one unit, so this holds for case-insensitive comparison too.
  return (BOOLEAN)(String1->Length == String2->Length &&
                   RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0);
}

NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  // Base 2 is the longest case, with 32 digits for a 32-bit ULONG.
  char digits[40];
  int n = 0;
  // Digits come out lowest first and are reversed when copied: 26 in base 16 yields 'A', then '1',
  // and is stored as "1A". The loop tests at its end so that zero still produces one digit.
  do {
    ULONG d = Value % Base;
    digits[n++] = (char)(d < 10 ? '0' + d : 'A' + d - 10);
    Value /= Base;
  } while (Value);
  // Checked before the first write, so a buffer that is too small leaves String untouched.
  if ((ULONG)n * 2 > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (int i = 0; i < n; ++i) String->Buffer[i] = (WCHAR)digits[n - 1 - i];
  String->Length = (USHORT)(n * 2);
  if ((ULONG)n * 2 + 2 <= String->MaximumLength) String->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

// Reads leading spaces, one optional sign, an optional prefix and then digits up to the first
// character that is not one in this base. Trailing text is ignored, and a string without digits
// gives 0 with STATUS_SUCCESS.
NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  size_t n = String->Length / 2, i = 0;
  while (i < n && String->Buffer[i] == ' ') i++;
  bool negative = false;
  if (i < n && (String->Buffer[i] == '-' || String->Buffer[i] == '+')) negative = String->Buffer[i++] == '-';
  if (Base == 0) {
    Base = 10;
    // Prefixes count only when Base is 0, and only in lower case. With Base given as 16, "0x1F"
    // stops at the 'x' and yields 0.
    if (i + 1 < n && String->Buffer[i] == '0') {
      WCHAR p = String->Buffer[i + 1];
      if (p == 'x') Base = 16, i += 2;
      else if (p == 'o') Base = 8, i += 2;
      else if (p == 'b') Base = 2, i += 2;
    }
  }
  ULONG result = 0;
  for (; i < n; ++i) {
    WCHAR c = String->Buffer[i];
    ULONG d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    // A letter or a high digit can be too large for the base: "19" in base 8 ends after the 1.
    if (d >= Base) break;
    // Unsigned arithmetic, so a number beyond 32 bits wraps without an error.
    result = result * Base + d;
  }
  *Value = negative ? (ULONG)(-(LONG)result) : result;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Formatted and debug output
// ---------------------------------------------------------------------------
int __cdecl _vsnprintf(char *Buffer, SIZE_T Count, const char *Format, __builtin_va_list Args) {
  if (Count == 0) return -1;
  // Formats into a scratch buffer with one extra byte, because the standard function gives up a
  // character for its zero. With Count 4, "abcd" fills Buffer without a zero and returns 4, while
  // "abcde" stores "abcd" and returns -1.
  std::vector<char> scratch(Count + 1);
  int n = std::vsnprintf(scratch.data(), Count + 1, Format, Args);
  if (n < 0) return -1;
  if ((SIZE_T)n > Count) {
    // Cut: exactly Count characters, no terminating zero, -1.
    std::memcpy(Buffer, scratch.data(), Count);
    return -1;
  }
  // Fits: the characters, and the zero only when there is room for it.
  std::memcpy(Buffer, scratch.data(), (SIZE_T)n < Count ? (SIZE_T)n + 1 : (SIZE_T)n);
  return n;
}

int __cdecl _snprintf(char *Buffer, SIZE_T Count, const char *Format, ...) {
  va_list args;
  va_start(args, Format);
  int n = _vsnprintf(Buffer, Count, Format, args);
  va_end(args);
  return n;
}

ULONG __cdecl DbgPrint(PCSTR Format, ...) {
  // A message is cut to 1023 characters plus the zero; vsnprintf terminates it in either case.
  char text[1024];
  va_list args;
  va_start(args, Format);
  std::vsnprintf(text, sizeof text, Format, args);
  va_end(args);
  // Without a current machine there is no trace to write to, so the message is dropped and the
  // call still returns success.
  Machine *machine = Machine::currentOrNull();
  if (machine) machine->trace().note(std::string("DbgPrint: ") + text);
  return STATUS_SUCCESS;
}

VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message) {
  // FailedAssertion and FileName must be real strings, since they are appended unchecked; Message
  // alone may be null.
  std::string text = std::string("assertion failed: ") + static_cast<const char *>(FailedAssertion) +
                     " at " + static_cast<const char *>(FileName) + ":" + std::to_string(LineNumber);
  if (Message) text += std::string(" (") + Message + ")";
  violation(Rule::AssertionFailed, text);
}

VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                        ULONG_PTR BugCheckParameter2, ULONG_PTR BugCheckParameter3,
                        ULONG_PTR BugCheckParameter4) {
  char text[160];
  std::snprintf(text, sizeof text, "KeBugCheckEx 0x%X (%llx, %llx, %llx, %llx)", (unsigned)BugCheckCode,
                (unsigned long long)BugCheckParameter1, (unsigned long long)BugCheckParameter2,
                (unsigned long long)BugCheckParameter3, (unsigned long long)BugCheckParameter4);
  violation(Rule::BugCheck, text);
  // A bug check must not return to its caller, so once the violation is reported the stack is
  // unwound with an exception that carries the code.
  throw BugCheckError(BugCheckCode, text);
}
