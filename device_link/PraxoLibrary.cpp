/*
 * Runs one serial device link for the whole process and offers it to a host as a table of plain
 * functions. PraxoLibStartup creates the single CPraxoLibrary; PF_Init opens the port, ties port,
 * wrapper, link and commands together and starts the receive thread; the command entries then pass
 * a common gate that gives a fixed value when nothing is open. Commands run on the caller's thread
 * while received bytes go from the receive thread to the wrapper, so that thread is stopped before
 * the port is closed or reopened. PF_Close keeps the objects for a later PF_Init, while
 * PF_CloseNow drops the port and the wrapper but keeps the link and its commands.
 */
#include "device_link/PraxoLibrary.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device_link/CommPort.h"
#include "device_link/PortWrapper.h"
#include "device_link/Praxo.h"
#include "device_link/ReceiveThread.h"

namespace {

constexpr uint16_t kLinkBufferSize = 4096;
constexpr const char* kOpenErrorPrefix = "Unable to open COM-Port\n\r ";

// The library-wide state: one per process, from the start-up to the detach.
class CPraxoLibrary {
public:
    // Destroying the library can block: when a wrapper exists, CloseNow joins the receive thread
    // and sleeps for closeSettle before the port goes.
    ~CPraxoLibrary() { CloseNow(); }

    // Tells whether the wrapper object exists, not whether the port handle is open. It turns true
    // in Init even when the open fails, stays true after Close, and turns false again only in
    // CloseNow. The pointers handed out below may be used only while it is true.
    bool IsOpen() const { return wrapper_ != nullptr; }

    bool Init(int baud, const char* portName, PF_ByteHook byteHook, PF_MessageHook messageHook,
              PF_ProgressHook progressHook, PF_StateHook stateHook);
    int Close();
    int CloseNow();
    int ClosePortHandle();
    int CloseNowByName(const char* portName);
    int CallStateHook();
    PF_FrameHook SetFrameHook(PF_FrameHook hook);

    // The host gets the commands' current status narrowed to 8 bits, with 0 as the second
    // argument. As long as no commands object exists, kStatusOk is reported.
    void CallStateHookIfSet() const {
        if (stateHook_)
            stateHook_(static_cast<int8_t>(commands_ ? commands_->Status() : kStatusOk), 0);
    }
    CPraxoCommands& Commands() { return *commands_; }
    CPortWrapper& Wrapper() { return *wrapper_; }
    C_PRAXO& Link() { return *link_; }
    const CCommPort* Port() const { return IsOpen() ? port_.get() : nullptr; }
    // True from the start of the thread until Stop joins it, so it stays true when the read loop
    // has already ended by itself.
    bool ReceiveThreadRunning() const { return receiveThread_.IsRunning(); }
    bool PortWasBusy() const { return portWasBusy_; }

    void Configure(const PraxoLibSettings& settings);

private:
    void OpenPort(int baud, const char* portName);
    void InstallFrameDispatcher();

    PraxoLibSettings settings_;
    // The declaration order matters, because members are destroyed in reverse: the receive thread
    // is joined first, then commands_ goes before the link_ it was built on, and wrapper_ before
    // the port_ whose raw pointer it was given.
    std::unique_ptr<CCommPort> port_;
    std::unique_ptr<CPortWrapper> wrapper_;
    std::unique_ptr<C_PRAXO> link_;
    std::unique_ptr<CPraxoCommands> commands_;
    CReceiveThread receiveThread_;
    std::string portName_;  // the port object reads the name only while opening, from here
    // The last open failed because another open of the device holds its lock.
    bool portWasBusy_ = false;
    PF_MessageHook messageHook_ = nullptr;
    PF_ProgressHook progressHook_ = nullptr;
    PF_StateHook stateHook_ = nullptr;
    // Read by the receive thread for every frame.
    std::atomic<PF_FrameHook> frameHook_{nullptr};
};

// Link timing, command timing and limits are pushed into the objects that exist. The port's timing
// is not pushed here; it is handed over when Init constructs a port. closeSettle is read from
// settings_ at each close, so a new value counts from the next one.
void CPraxoLibrary::Configure(const PraxoLibSettings& settings) {
    settings_ = settings;
    if (link_) link_->SetTiming(settings.link);
    if (commands_) {
        commands_->SetTiming(settings.commands);
        commands_->SetLimits(settings.limits);
    }
}

// Closes a port that is still open, then opens the named one. The outcome is left in the wrapper's
// open flag and in portWasBusy_, not returned. Only an exception sends text to the message hook;
// an open that just gives false is reported by Init's result alone.
void CPraxoLibrary::OpenPort(int baud, const char* portName) {
    portWasBusy_ = false;
    try {
        if (wrapper_->IsOpen()) {
            port_->Close();
            wrapper_->SetOpen(false);
        }
        // A null name becomes an empty string, since building a std::string from null is
        // undefined.
        portName_ = portName ? portName : "";
        port_->SetPortName(portName_.c_str());
        wrapper_->SetBaudRate(static_cast<uint32_t>(baud));
        const bool opened = port_->OpenConfigured();
        wrapper_->SetOpen(opened);
        // LastError counts only after a failed open. When an exception is thrown this line is
        // skipped and the flag keeps the false set at the top.
        portWasBusy_ = !opened && port_->LastError() == EWOULDBLOCK;
    } catch (const std::exception& e) {
        // A background library has no desktop to show a message box on: the host gets the text.
        wrapper_->SetOpen(false);
        if (messageHook_) messageHook_((kOpenErrorPrefix + std::string(e.what())).c_str());
    }
    port_->ClearInput();
    port_->SetDtr(false);
    port_->SetRts(false);
}

void CPraxoLibrary::InstallFrameDispatcher() {
    // The hook is looked up for each frame, so exchanging frameHook_ takes effect without a new
    // dispatcher. It is loaded once into a local: a hook cleared by another thread between the
    // test and the call cannot turn the call into one through null.
    link_->SetFrameHook([this](uint8_t* type, const uint8_t* data, uint16_t length) {
        if (PF_FrameHook hook = frameHook_.load()) hook(type, data, length);
    });
}

// May be called again on a live library: existing objects are reused, the port is reopened and the
// hooks are set anew. The result is only whether the port opened; the objects exist and the state
// hook is called either way.
bool CPraxoLibrary::Init(int baud, const char* portName, PF_ByteHook byteHook,
                         PF_MessageHook messageHook, PF_ProgressHook progressHook,
                         PF_StateHook stateHook) {
    // A null state hook keeps the one from an earlier Init, whereas a null message or progress
    // hook clears the earlier one.
    if (stateHook) stateHook_ = stateHook;
    messageHook_ = messageHook;
    progressHook_ = progressHook;
    // The running thread reads from the port and feeds the wrapper, so it has to end before the
    // byte hook is replaced and the port is closed below.
    receiveThread_.Stop();

    if (!port_) port_ = std::make_unique<CCommPort>(false, settings_.port);
    if (!wrapper_) wrapper_ = std::make_unique<CPortWrapper>(port_.get());
    if (byteHook) {
        wrapper_->SetByteHook([byteHook](uint8_t byte) { byteHook(byte); });
    } else {
        // The wrapper may be left from an earlier Init, so the old byte hook has to be cleared
        // explicitly.
        wrapper_->SetByteHook({});
    }
    OpenPort(baud, portName);
    port_->SetCtsFlow(false);

    if (!link_) {
        link_ = std::make_unique<C_PRAXO>(kLinkBufferSize, kLinkBufferSize, settings_.link);
        commands_ = std::make_unique<CPraxoCommands>(*link_, settings_.commands, settings_.limits);
        // The host may have set a frame hook before the first Init, when there was no link to
        // install the dispatcher on. SetFrameHook has stored it in frameHook_, and it is connected
        // here.
        if (frameHook_.load()) InstallFrameDispatcher();
    }
    commands_->SetHooks(messageHook_, progressHook_);
    if (messageHook_) {
        link_->SetMessageHook([hook = messageHook_](const char* text) { hook(text); });
    } else {
        link_->SetMessageHook({});
    }
    // Needed on every Init, not just the first: CloseNow detaches the link from its port, and the
    // wrapper created afterwards is a new object.
    link_->AttachPort(wrapper_.get());

    // The sink goes in before the thread starts, because bytes read without a sink are dropped.
    receiveThread_.InstallSink(wrapper_.get());
    receiveThread_.Start(*port_);
    link_->Reset(true);
    CallStateHookIfSet();
    return wrapper_->IsOpen();
}

// Closes the port but keeps all objects, so IsOpen stays true and a later Init reuses them. Gives
// 1 in every case, also when nothing was open.
int CPraxoLibrary::Close() {
    receiveThread_.Stop();
    if (wrapper_) {
        port_->ClearInput();
        if (wrapper_->IsOpen()) {
            port_->Close();
            wrapper_->SetOpen(false);
        }
    }
    if (commands_) commands_->ReleaseReplies();
    return 1;
}

// Gives -1 without a wrapper, else 1 or 0 for whether the handle was closed. The thread is joined
// first because it reads through this handle.
int CPraxoLibrary::ClosePortHandle() {
    if (!IsOpen()) return -1;
    receiveThread_.Stop();
    return port_->CloseHandle() ? 1 : 0;
}

// Tears down port and wrapper; the next Init builds new ones around the kept link. The result is
// -1 in every case, so it says nothing about success.
int CPraxoLibrary::CloseNow() {
    receiveThread_.Stop();
    if (wrapper_) {
        std::this_thread::sleep_for(settings_.commands.closeSettle);
        ClosePortHandle();
        // The link stays, but must not keep a port that is about to go.
        if (link_) link_->AttachPort(nullptr);
        // The wrapper goes first, as it was built on the port's raw pointer. The receive thread
        // may still hold the old wrapper as its sink, but it is stopped, and Init installs the new
        // one before starting it again.
        wrapper_.reset();
        port_.reset();  // closes every handle of the shared table
    }
    return -1;
}

// The receive thread is stopped only if the name maps to this port's own path. The wait and the
// close by name follow in either case, so another port's shared handle can be closed while this
// link goes on reading.
int CPraxoLibrary::CloseNowByName(const char* portName) {
    if (!portName || !IsOpen()) return -1;
    // The same name-to-path mapping and exact match as the port's shared
    // table, so that "COM1" never stops the thread of COM10.
    const char* path = port_->GetPortPath();
    const std::string wanted = CCommPort::PortPathFor(portName);
    if (path && !wanted.empty() && wanted == path) receiveThread_.Stop();
    std::this_thread::sleep_for(settings_.commands.closeSettle);
    return port_->CloseSharedByName(portName);
}

// Calls the state hook with the link held quiet. Bytes that the thread reads while the sink is out
// are dropped, not queued. The steps are undone in reverse order, so the sink is back before the
// link is enabled.
int CPraxoLibrary::CallStateHook() {
    if (!IsOpen()) return -1;
    link_->SetEnabled(false);
    receiveThread_.RemoveSink();
    CallStateHookIfSet();
    receiveThread_.InstallSink(wrapper_.get());
    link_->SetEnabled(true);
    return 1;
}

// Works before the first Init too: the hook is then only stored. Returns the hook that was set
// before, so that a host can restore it.
PF_FrameHook CPraxoLibrary::SetFrameHook(PF_FrameHook hook) {
    PF_FrameHook previous = frameHook_.exchange(hook);
    if (link_) {
        if (hook) {
            InstallFrameDispatcher();
        } else {
            link_->SetFrameHook({});
        }
    }
    return previous;
}

std::mutex g_startupMutex;
std::unique_ptr<CPraxoLibrary> g_library;

// The library when it is open, else null: the entries' common gate.
CPraxoLibrary* Open() { return g_library && g_library->IsOpen() ? g_library.get() : nullptr; }

// Runs a command of an open library and calls the state hook after it.
template <typename Result, typename Command>
Result WithStateHook(Result closed, Command command) {
    // When nothing is open, neither the command nor the state hook runs and the caller gets
    // `closed`. Otherwise the hook runs whatever the command's result was, and before the entry
    // returns to the host.
    CPraxoLibrary* library = Open();
    if (!library) return closed;
    Result result = command(*library);
    library->CallStateHookIfSet();
    return result;
}

template <typename Result, typename Command>
Result WithoutStateHook(Result closed, Command command) {
    CPraxoLibrary* library = Open();
    if (!library) return closed;
    return command(*library);
}

bool Init(int baud, const char* portName, PF_ByteHook byteHook, PF_MessageHook messageHook,
          PF_ProgressHook progressHook, PF_StateHook stateHook) {
    if (!g_library) return false;
    return g_library->Init(baud, portName, byteHook, messageHook, progressHook, stateHook);
}

const PF_DeviceInfo* GetInfo() {
    // Result is named here because a bare nullptr would make it std::nullptr_t; the entries that
    // pass -1 or 0 get int by deduction.
    return WithStateHook<const PF_DeviceInfo*>(
        nullptr, [](CPraxoLibrary& l) { return l.Commands().GetInfo(); });
}

const PF_DeviceState* GetState() {
    return WithStateHook<const PF_DeviceState*>(
        nullptr, [](CPraxoLibrary& l) { return l.Commands().GetState(); });
}

int GetNoteData(uint16_t index, PF_NoteDataHeader* header) {
    return WithStateHook(-1,
                         [&](CPraxoLibrary& l) { return l.Commands().GetNoteData(index, header); });
}

int ReadBlock(PF_BlockRecord* record) {
    return WithStateHook(0, [&](CPraxoLibrary& l) { return l.Commands().ReadBlock(record); });
}

int Command84() {
    return WithStateHook(-1, [](CPraxoLibrary& l) {
        l.Commands().Command84();
        return 0;
    });
}

int UploadText(const char* text) {
    return WithStateHook(-1, [&](CPraxoLibrary& l) {
        l.Commands().UploadText(text);
        return 0;
    });
}

int DeleteObject(uint16_t number) {
    return WithStateHook(-1, [&](CPraxoLibrary& l) { return l.Commands().DeleteObject(number); });
}

int WriteObject(PF_BinObject* record, const void* data) {
    return WithStateHook(-1, [&](CPraxoLibrary& l) {
        // A null record gives the same -1 as a closed library, but here the state hook still runs.
        if (!record) return -1;
        return l.Commands().PrepareAndWriteObject(*record, static_cast<const uint8_t*>(data));
    });
}

const void* ReadObject(uint16_t number, void* data, uint32_t capacity) {
    return WithoutStateHook<const void*>(nullptr, [&](CPraxoLibrary& l) -> const void* {
        // Without a buffer the capacity is ignored and the object's record is returned instead of
        // its data.
        if (!data) return l.Commands().ReadObjectRecord(number);
        return l.Commands().ReadObjectInto(number, data, capacity);
    });
}

int ReceiveImage(PF_ImageHeader* header) {
    return WithoutStateHook(0, [&](CPraxoLibrary& l) {
        l.Commands().GetImage(header);
        return 0;
    });
}

int CommandA3() {
    return WithStateHook(-1, [](CPraxoLibrary& l) {
        l.Commands().CommandA3();
        return 0;
    });
}

int WritePortByte(const uint8_t* byte) {
    return WithoutStateHook(-1, [&](CPraxoLibrary& l) {
        // The byte goes straight to the wrapper, past the link. A null pointer writes nothing and
        // still gives 1, which only tells that the library was open.
        if (byte) l.Wrapper().Write(byte, 1);
        return 1;
    });
}

int Command90() {
    return WithoutStateHook(-1, [](CPraxoLibrary& l) {
        l.Commands().Command90();
        return 1;
    });
}

int Close() { return g_library ? g_library->Close() : 1; }

int ShellCmdOperation(const char* command) {
    return WithStateHook(-1, [&](CPraxoLibrary& l) { return l.Commands().Shell(command); });
}

int SoftRestart() {
    return WithoutStateHook(-1, [](CPraxoLibrary& l) {
        l.Commands().SoftRestart();
        return 0;
    });
}

int LinkQuery() {
    return WithStateHook(-1, [](CPraxoLibrary& l) {
        l.Commands().LinkQuery();
        return 0;
    });
}

int ObjectFindFirst(uint16_t* number, const PF_BinObject* pattern) {
    return WithStateHook(-1, [&](CPraxoLibrary& l) {
        // A null pattern is replaced by a default-constructed record, so FindFirst gets a real
        // object in both cases.
        return l.Commands().FindFirst(number, pattern ? *pattern : PF_BinObject());
    });
}

int ObjectFindNext(uint16_t* number) {
    return WithStateHook(-1, [&](CPraxoLibrary& l) { return l.Commands().FindNext(number); });
}

int CallStateHook() {
    CPraxoLibrary* library = Open();
    return library ? library->CallStateHook() : -1;
}

int Command88() {
    return WithoutStateHook(-1, [](CPraxoLibrary& l) { return l.Commands().Command88(); });
}

int WriteBlock(uint16_t number, const PF_BlockData* block) {
    return WithStateHook(-1, [&](CPraxoLibrary& l) {
        l.Commands().WriteBlock(number, block);
        return 0;
    });
}

int SendEmptyFrame(uint8_t type) {
    return WithoutStateHook(-1, [&](CPraxoLibrary& l) {
        l.Link().SendEmpty(type);
        return 1;
    });
}

PF_FrameHook SetFrameHook(PF_FrameHook hook) {
    return g_library ? g_library->SetFrameHook(hook) : nullptr;
}

int WriteCmd(uint8_t type, const void* data, uint16_t length) {
    return WithoutStateHook(-1, [&](CPraxoLibrary& l) {
        // Null data is accepted only for an empty frame: length 0 goes on to SendFrame, while null
        // with length 5 gives 0 and sends nothing.
        if (!data && length > 0) return 0;
        return l.Link().SendFrame(data, type, length);
    });
}

int ClosePortHandle() { return g_library ? g_library->ClosePortHandle() : -1; }
int CloseNow() { return g_library ? g_library->CloseNow() : -1; }
int CloseNowByName(const char* portName) {
    return g_library ? g_library->CloseNowByName(portName) : -1;
}

// Designated, so that the compiler holds every entry to its place in the table.
constexpr PF_EntryPoint kEntryPoint = {
    .PF_Init = Init,
    .PF_GetInfo = GetInfo,
    .PF_GetState = GetState,
    .PF_GetNoteData = GetNoteData,
    .PF_ReadBlock = ReadBlock,
    .PF_Command84 = Command84,
    .PF_UploadText = UploadText,
    .PF_DeleteObject = DeleteObject,
    .PF_WriteObject = WriteObject,
    .PF_ReadObject = ReadObject,
    .PF_ReceiveImage = ReceiveImage,
    .PF_CommandA3 = CommandA3,
    .PF_WritePortByte = WritePortByte,
    .PF_Command90 = Command90,
    .PF_Close = Close,
    .PF_ShellCmdOperation = ShellCmdOperation,
    .PF_SoftRestart = SoftRestart,
    .PF_LinkQuery = LinkQuery,
    .PF_ObjectFindFirst = ObjectFindFirst,
    .PF_ObjectFindNext = ObjectFindNext,
    .PF_CallStateHook = CallStateHook,
    .PF_Command88 = Command88,
    .PF_WriteBlock = WriteBlock,
    .PF_SendEmptyFrame = SendEmptyFrame,
    .PF_SetFrameHook = SetFrameHook,
    .PF_WriteCmd = WriteCmd,
    .PF_ClosePortHandle = ClosePortHandle,
    .PF_CloseNow = CloseNow,
    .PF_CloseNowByName = CloseNowByName,
};

}  // namespace

// The mutex covers attach and detach only; the entries read g_library without it, so a detach must
// not overlap a running entry. A reason other than these two does nothing and gives 1, as does a
// detach without a library.
int PraxoLibStartup(void* /*handle*/, int reason, void* /*reserved*/) {
    std::lock_guard lock(g_startupMutex);
    if (reason == kPraxoAttach) {
        if (g_library) return 0;
        g_library = std::make_unique<CPraxoLibrary>();
        return 1;
    }
    if (reason == kPraxoDetach) g_library.reset();
    return 1;
}

// Null again after a detach. A table pointer the host kept stays valid, since the table is static,
// and its entries then give their closed values.
const PF_EntryPoint* PF_GetEntryPoint() { return g_library ? &kEntryPoint : nullptr; }

// The vector is replaced only on success; after a failure it still holds what it held before. The
// state hook is not called.
bool PF_ReadObjectToVector(uint16_t number, std::vector<uint8_t>* data) {
    CPraxoLibrary* library = Open();
    if (!library || !data) return false;
    auto read = library->Commands().ReadObjectData(number);
    if (!read) return false;
    *data = std::move(*read);
    return true;
}

void PraxoLibConfigure(const PraxoLibSettings& settings) {
    if (g_library) g_library->Configure(settings);
}

const CCommPort* PraxoLibPort() { return g_library ? g_library->Port() : nullptr; }

bool PraxoLibPortWasBusy() { return g_library && g_library->PortWasBusy(); }

bool PraxoLibReceiveThreadRunning() { return g_library && g_library->ReceiveThreadRunning(); }
