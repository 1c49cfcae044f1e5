/*
 * Converts the device's records between structs and fixed byte arrays, and turns their name and
 * serial fields into text. Each field is moved on its own at a hard-coded offset, with the
 * ByteOrder helpers handling multi-byte numbers, so the padding of the structs never reaches the
 * wire. Decode and Encode of a record mirror each other: an offset changed in one must change in
 * the other. Values are carried as they stand, without any check of their range.
 */
#include "device_link/Records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device_link/ByteOrder.h"

using namespace praxo_wire;

namespace {

// A field that uses all 32 characters has no terminator; the search then stops at the end of the
// array and the whole field is returned.
std::string FieldText(const std::array<char, 32>& field) {
    auto end = std::find(field.begin(), field.end(), '\0');
    return std::string(field.begin(), end);
}

}  // namespace

std::string PF_DeviceInfo::Name() const { return FieldText(strName); }

std::string PF_DeviceInfo::SerialText() const { return DeviceSerialText(Name(), ulSerialNum); }

// The top 8 bits and the low 24 bits of the serial number are printed as separate decimal groups.
// With name "X" and 0x0100002A this gives "X-001-00000042"; an empty name also drops its dash. The
// longest digits, "255-16777215", take 13 bytes with the terminator and fit the buffer.
std::string DeviceSerialText(const std::string& name, uint32_t serialNum) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%03u-%08u", serialNum >> 24, serialNum & 0xFFFFFFu);
    return name.empty() ? std::string(digits) : name + "-" + digits;
}

// The fields lie without gaps: the 32 name bytes start at the odd offset 5 and end at 36, and the
// last number fills 45 to 48.
PF_DeviceInfo PF_DeviceInfo::Decode(const Wire& w) {
    PF_DeviceInfo r;
    r.ulDevID = GetU32(&w[0]);
    r.devClass = w[4];
    std::memcpy(r.strName.data(), &w[5], 32);
    r.ulHardwareVersion = GetU32(&w[37]);
    r.ulSoftwareVersion = GetU32(&w[41]);
    r.ulSerialNum = GetU32(&w[45]);
    return r;
}

PF_DeviceInfo::Wire PF_DeviceInfo::Encode() const {
    Wire w{};
    PutU32(&w[0], ulDevID);
    w[4] = devClass;
    std::memcpy(&w[5], strName.data(), 32);
    PutU32(&w[37], ulHardwareVersion);
    PutU32(&w[41], ulSoftwareVersion);
    PutU32(&w[45], ulSerialNum);
    return w;
}

PF_DeviceState PF_DeviceState::Decode(const Wire& w) {
    PF_DeviceState r;
    r.devClass = w[0];
    r.usScanCount = GetU16(&w[1]);
    r.bHasNewScan = w[3];
    r.scanState = GetI16(&w[4]);
    r.scanError = GetI16(&w[6]);
    r.detectionError = GetI16(&w[8]);
    r.ulFlags = GetU32(&w[10]);
    std::memcpy(r.reserved.data(), &w[14], 16);
    return r;
}

PF_DeviceState::Wire PF_DeviceState::Encode() const {
    Wire w{};
    w[0] = devClass;
    PutU16(&w[1], usScanCount);
    w[3] = bHasNewScan;
    PutU16(&w[4], static_cast<uint16_t>(scanState));
    // The cast keeps the bit pattern, so a negative value survives the round trip: -1 is sent as
    // 0xFFFF and GetI16 gives -1 again.
    PutU16(&w[6], static_cast<uint16_t>(scanError));
    PutU16(&w[8], static_cast<uint16_t>(detectionError));
    PutU32(&w[10], ulFlags);
    // Reserved bytes are carried through in both directions, so a decoded record encodes to the
    // same bytes.
    std::memcpy(&w[14], reserved.data(), 16);
    return w;
}

std::string PF_BinObject::Name() const { return FieldText(strName); }

// Clearing the whole field first leaves no rest of a longer old name behind. At most 31 bytes are
// copied, so the last one stays a terminator: a 40-byte name is cut to its first 31.
void PF_BinObject::SetName(const std::string& name) {
    strName.fill('\0');
    std::memcpy(strName.data(), name.data(), std::min(name.size(), strName.size() - 1));
}

PF_BinObject PF_BinObject::Decode(const Wire& w) {
    PF_BinObject r;
    r.Type = w[0];
    std::memcpy(r.strName.data(), &w[1], 32);
    r.ulVersion = GetU32(&w[33]);
    r.ulAddress = GetU32(&w[37]);
    r.ulSize = GetU32(&w[41]);
    r.ulUncompressedSize = GetU32(&w[45]);
    r.ulAllocSize = GetU32(&w[49]);
    r.ulFlags = GetU32(&w[53]);
    r.ulCRC32 = GetU32(&w[57]);
    return r;
}

// Sizes and ulCRC32 are written as the caller set them; nothing is computed here. The record fills
// bytes 0 to 60.
PF_BinObject::Wire PF_BinObject::Encode() const {
    Wire w{};
    w[0] = Type;
    std::memcpy(&w[1], strName.data(), 32);
    PutU32(&w[33], ulVersion);
    PutU32(&w[37], ulAddress);
    PutU32(&w[41], ulSize);
    PutU32(&w[45], ulUncompressedSize);
    PutU32(&w[49], ulAllocSize);
    PutU32(&w[53], ulFlags);
    PutU32(&w[57], ulCRC32);
    return w;
}

PF_NoteDataHeader PF_NoteDataHeader::Decode(const Wire& w) {
    PF_NoteDataHeader r;
    r.dataReference = GetU32(&w[0]);
    r.size = GetU32(&w[4]);
    std::memcpy(r.reserved.data(), &w[8], 8);
    return r;
}

PF_NoteDataHeader::Wire PF_NoteDataHeader::Encode() const {
    Wire w{};
    PutU32(&w[0], dataReference);
    PutU32(&w[4], size);
    std::memcpy(&w[8], reserved.data(), 8);
    return w;
}

// The two-byte width and height start at odd offsets, 11 and 13, which is why they are read
// through the helpers and not by a cast.
PF_ImageHeader PF_ImageHeader::Decode(const Wire& w) {
    PF_ImageHeader r;
    r.marker = w[0];
    r.reserved1 = w[1];
    r.planes = w[2];
    std::memcpy(r.reserved2.data(), &w[3], 8);
    r.width = GetU16(&w[11]);
    r.height = GetU16(&w[13]);
    r.transferSize = GetU32(&w[15]);
    r.flags = w[19];
    std::memcpy(r.reserved3.data(), &w[20], 3);
    return r;
}

PF_ImageHeader::Wire PF_ImageHeader::Encode() const {
    Wire w{};
    w[0] = marker;
    w[1] = reserved1;
    w[2] = planes;
    std::memcpy(&w[3], reserved2.data(), 8);
    PutU16(&w[11], width);
    PutU16(&w[13], height);
    PutU32(&w[15], transferSize);
    w[19] = flags;
    std::memcpy(&w[20], reserved3.data(), 3);
    return w;
}

// The 16-bit number is followed directly by dataReference at offset 2, so the record takes 10
// bytes on the wire, whatever padding the struct has in memory.
PF_BlockRecord PF_BlockRecord::Decode(const Wire& w) {
    PF_BlockRecord r;
    r.number = GetU16(&w[0]);
    r.dataReference = GetU32(&w[2]);
    r.size = GetU32(&w[6]);
    return r;
}

PF_BlockRecord::Wire PF_BlockRecord::Encode() const {
    Wire w{};
    PutU16(&w[0], number);
    PutU32(&w[2], dataReference);
    PutU32(&w[6], size);
    return w;
}
