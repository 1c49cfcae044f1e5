// The device link library's entry: a start-up function and a table of 29
// plain functions through which a host drives one device port at a time.
// The library reports to its host only through hooks; it keeps one serial
// port, its wrapper, the link and the receive thread for the whole process.
#pragma once

#include <cstdint>
#include <vector>

#include "device_link/CommTiming.h"
#include "device_link/CommandTiming.h"
#include "device_link/LinkTiming.h"
#include "device_link/PraxoCommands.h"
#include "device_link/Records.h"

// The table, in its fixed index order. Every entry runs on the caller's
// thread; the entries must be called one at a time.
struct PF_EntryPoint {
    bool (*PF_Init)(int baud, const char* portName, PF_ByteHook byteHook,
                    PF_MessageHook messageHook, PF_ProgressHook progressHook,
                    PF_StateHook stateHook);
    const PF_DeviceInfo* (*PF_GetInfo)();
    const PF_DeviceState* (*PF_GetState)();
    int (*PF_GetNoteData)(uint16_t index, PF_NoteDataHeader* header);
    int (*PF_ReadBlock)(PF_BlockRecord* record);
    int (*PF_Command84)();
    int (*PF_UploadText)(const char* text);
    int (*PF_DeleteObject)(uint16_t number);
    int (*PF_WriteObject)(PF_BinObject* record, const void* data);
    // data null: the library-owned record (a const PF_BinObject*). Otherwise
    // the object's data is received into `data`, which holds `capacity`
    // bytes, and `data` is returned; an object larger than that is not read.
    // Null on failure. PF_ReadObjectToVector gives the data in a new buffer.
    const void* (*PF_ReadObject)(uint16_t number, void* data, uint32_t capacity);
    int (*PF_ReceiveImage)(PF_ImageHeader* header);
    int (*PF_CommandA3)();
    int (*PF_WritePortByte)(const uint8_t* byte);
    int (*PF_Command90)();
    int (*PF_Close)();
    int (*PF_ShellCmdOperation)(const char* command);
    int (*PF_SoftRestart)();
    int (*PF_LinkQuery)();
    int (*PF_ObjectFindFirst)(uint16_t* number, const PF_BinObject* pattern);
    int (*PF_ObjectFindNext)(uint16_t* number);
    int (*PF_CallStateHook)();
    int (*PF_Command88)();
    int (*PF_WriteBlock)(uint16_t number, const PF_BlockData* block);
    int (*PF_SendEmptyFrame)(uint8_t type);
    PF_FrameHook (*PF_SetFrameHook)(PF_FrameHook hook);
    int (*PF_WriteCmd)(uint8_t type, const void* data, uint16_t length);
    int (*PF_ClosePortHandle)();
    int (*PF_CloseNow)();
    int (*PF_CloseNowByName)(const char* portName);
};

inline constexpr int kPraxoDetach = 0;
inline constexpr int kPraxoAttach = 1;

// Reason 1 sets the library up (once per process; a second attach gives 0),
// reason 0 tears it down. Non-zero on success.
int PraxoLibStartup(void* handle, int reason, void* reserved);
// The table; null until the start-up ran.
const PF_EntryPoint* PF_GetEntryPoint();

// The object's data in a new buffer owned by the caller: the safe form of a
// read into "a buffer the library allocates". False when not open or on failure.
bool PF_ReadObjectToVector(uint16_t number, std::vector<uint8_t>* data);

// Every wait and bound the library uses. A host (or a test) may change them
// after the start-up; they apply to the objects that exist and to those created later.
struct PraxoLibSettings {
    LinkTiming link;
    CommandTiming commands;
    CommandLimits limits;
    CommTiming port;
};
void PraxoLibConfigure(const PraxoLibSettings& settings);

class CCommPort;
// The library's serial port while open, else null: for tests that check
// which handle a port runs on.
const CCommPort* PraxoLibPort();
bool PraxoLibReceiveThreadRunning();
// Whether the last PF_Init failed because another program holds the port
// (its exclusive lock) rather than because the port cannot be opened at all.
bool PraxoLibPortWasBusy();
