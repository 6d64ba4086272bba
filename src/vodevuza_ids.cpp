// The identity texts of the child port device, built from the manufacturer
// and model values of the printer's IEEE 1284 device ID.
#include "cfk.h"

// GET_DEVICE_ID reply: the two-byte length field and up to 1024 bytes of text.
#define CFK_ID_REPLY_LENGTH 1026
#define CFK_ID_TEXT_OFFSET 2

// Characters of the key that the hardware and compatible IDs carry.
#define CFK_ID_PREFIX_CHARACTERS 20

static ULONG CfkTextLength(PCHAR Text)
{
    ULONG length = 0;

    while (Text[length] != '\0') {
        length++;
    }
    return length;
}

// Copies at most Size - 1 bytes of Source and always ends the copy with NUL.
static VOID CfkCopyText(PCHAR Destination, ULONG Size, PCHAR Source)
{
    ULONG index = 0;

    while (index + 1 < Size && Source[index] != '\0') {
        Destination[index] = Source[index];
        index++;
    }
    Destination[index] = '\0';
}

NTSTATUS CfkBuildIdStrings(PDEVICE_OBJECT DeviceObject, PCHAR IdKey, PCHAR HardwareId,
                           PCHAR CompatibleId, PCHAR Description)
{
    PCHAR reply;
    ULONG received = CFK_ID_REPLY_LENGTH;
    NTSTATUS status;

    // One byte more than the transfer, for the NUL behind the received bytes.
    reply = (PCHAR)CfkAllocatePool(NonPagedPool, CFK_ID_REPLY_LENGTH + 1);
    if (reply == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(reply, CFK_ID_REPLY_LENGTH + 1);

    status = CfkClassOrVendorRequest(DeviceObject, URB_FUNCTION_CLASS_INTERFACE,
                                     USBD_TRANSFER_DIRECTION_IN, 0, reply, &received, FALSE);
    if (NT_SUCCESS(status)) {
        // The text ends where the printer's reply ended, whatever it holds.
        reply[received] = '\0';
        status = CfkFormatIdStrings(reply + CFK_ID_TEXT_OFFSET, IdKey, HardwareId,
                                    CompatibleId, Description);
    }
    CfkFreePool(reply);
    return status;
}

NTSTATUS CfkFormatIdStrings(PCHAR IdText, PCHAR IdKey, PCHAR HardwareId,
                            PCHAR CompatibleId, PCHAR Description)
{
    CHAR empty[1] = {'\0'};
    PCHAR manufacturer = NULL;
    PCHAR model = NULL;
    PCHAR key;
    ULONG keySize;
    USHORT checksum = 0;

    CfkParseDeviceId(&manufacturer, &model, IdText);
    // A missing value reads as an empty text.
    if (manufacturer == NULL) {
        manufacturer = empty;
    }
    if (model == NULL) {
        model = empty;
    }

    // The whole key is built first: its checksum and its first 20 characters
    // go into the IDs, however long it is, so a cut IdKey changes no ID.
    keySize = CfkTextLength(manufacturer) + CfkTextLength(model) + 1;
    key = (PCHAR)CfkAllocatePool(NonPagedPool, keySize);
    if (key == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    _snprintf(key, keySize, "%s%s", manufacturer, model);
    key[keySize - 1] = '\0';

    // The checksum is taken before sanitising changes any character.
    CfkIdChecksum(key, (USHORT)CfkTextLength(key), &checksum);
    CfkSanitizeId(key);

    // _snprintf leaves out the NUL when a text fills its buffer: the last byte
    // of each field is kept for it.
    RtlZeroMemory(IdKey, CFK_TEXT_LENGTH);
    RtlZeroMemory(HardwareId, CFK_TEXT_LENGTH);
    RtlZeroMemory(CompatibleId, CFK_TEXT_LENGTH);
    RtlZeroMemory(Description, CFK_TEXT_LENGTH);

    CfkCopyText(IdKey, CFK_TEXT_LENGTH, key);
    _snprintf(HardwareId, CFK_TEXT_LENGTH - 1, "%s%s%.20s%04X", CFK_DRIVER_NAME, "\\", key,
              (unsigned int)checksum);
    _snprintf(CompatibleId, CFK_TEXT_LENGTH - 1, "%.20s%04X", key, (unsigned int)checksum);
    _snprintf(Description, CFK_TEXT_LENGTH - 1, "%s %s", manufacturer, model);

    CfkFreePool(key);
    return STATUS_SUCCESS;
}

static BOOLEAN CfkKeyMatches(PCHAR Key, USHORT KeyLength, const CHAR *Name, ULONG NameSize,
                             ULONG Wanted, BOOLEAN AtLeast)
{
    SIZE_T equal;

    // The name is compared with its NUL, which no key contains, so comparing
    // more than the name's own bytes could never count more.
    equal = RtlCompareMemory(Key, Name, KeyLength < NameSize ? KeyLength : NameSize);
    return AtLeast ? equal > Wanted : equal == Wanted;
}

// Manufacturer keys begin with MANUFA or MFG, model keys with MODEL or MDL
// (case matters; longer keys that begin so match too).
VOID CfkParseDeviceId(PCHAR *Manufacturer, PCHAR *Model, PCHAR Text)
{
    static const CHAR manufacturerName[] = "MANUFACTURER";
    static const CHAR mfgName[] = "MFG";
    static const CHAR modelName[] = "MODEL";
    static const CHAR mdlName[] = "MDL";
    PCHAR cursor = Text;

    while (cursor != NULL) {
        PCHAR colon;
        PCHAR value;
        PCHAR semicolon;

        while (*cursor == ' ') {
            cursor++;
        }
        colon = CfkFindChar(cursor, ':');
        if (colon == NULL) {
            break;
        }
        value = colon + 1;

        if (*cursor == 'M') {
            USHORT keyLength = (USHORT)(colon - cursor + 1);

            if (CfkKeyMatches(cursor, keyLength, manufacturerName, sizeof(manufacturerName), 5,
                              TRUE) ||
                CfkKeyMatches(cursor, keyLength, mfgName, sizeof(mfgName), 3, FALSE)) {
                *Manufacturer = value;
            } else if (CfkKeyMatches(cursor, keyLength, modelName, sizeof(modelName), 5,
                                     FALSE) ||
                       CfkKeyMatches(cursor, keyLength, mdlName, sizeof(mdlName), 3, FALSE)) {
                *Model = value;
            }
        }

        semicolon = CfkFindChar(value, ';');
        if (semicolon != NULL) {
            *semicolon = '\0';
            cursor = semicolon + 1;
        } else {
            cursor = NULL;
        }
    }
}

PCHAR CfkFindChar(PCHAR Text, CHAR Character)
{
    if (Text == NULL) {
        return NULL;
    }
    while (*Text != '\0') {
        if (*Text == Character) {
            return Text;
        }
        Text++;
    }
    return NULL;
}

// A CRC-16 driven by two nibble tables. The hardware IDs of installed
// printers depend on every entry, the last one of the high table (0x4600)
// included, so the tables must stay exactly as they are.
VOID CfkIdChecksum(PCHAR Text, USHORT Length, PUSHORT Checksum)
{
    static const USHORT lowNibble[16] = {
        0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241,
        0xC601, 0x06C0, 0x0780, 0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440,
    };
    static const USHORT highNibble[16] = {
        0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00, 0x2800, 0xE401,
        0xA001, 0x6C00, 0x7800, 0xB401, 0x5000, 0x9C01, 0x8801, 0x4600,
    };
    USHORT crc = 0;
    USHORT index;

    for (index = 0; index < Length; index++) {
        UCHAR t = (UCHAR)(((UCHAR)Text[index] ^ crc) & 0xFF);

        crc = (USHORT)((crc >> 8) ^ lowNibble[t & 0x0F] ^ highNibble[t >> 4]);
    }
    *Checksum = crc;
}

// Control characters, bytes of 0x80 and above, the space and the comma are
// refused in Plug and Play identifiers.
VOID CfkSanitizeId(PCHAR Text)
{
    for (; *Text != '\0'; Text++) {
        UCHAR character = (UCHAR)*Text;

        if (character <= 0x20 || character >= 0x80 || character == 0x2C) {
            *Text = '_';
        }
    }
}
