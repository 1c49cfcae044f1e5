/*
 * Turns a command line into one request text, exchanges it with the agent over the command pipe,
 * and in the other direction serves the notice pipe and prints what arrives. BuildRequest touches
 * no pipe, and its result is what SendCommand takes; an empty result comes with its reason in
 * `error`, so a wrong command line stays distinct from a failed exchange. SendCommand maps each
 * outcome of the pipe call to an exit status and keeps replies on `out` apart from diagnostics on
 * `err`. Listen shares no state with them and runs until its stop event is set.
 */
#include "tools/kelm-agentctl/AgentCtl.h"

#include <cstdlib>
#include <set>

#include "agent/messaging/NamedPipeServer.h"
#include "foundation/FileUtils.h"
#include "foundation/TextUtils.h"
#include "platform/NamedPipe.h"
#include "shared_messages/AgentRequests.h"

namespace kelm::agentctl {

namespace zs = Zuv::Service;

// The statuses repeat the values of ExitStatus and the names those that BuildRequest accepts, so a
// change there needs one here. "listen" is the exception: the program handles it before
// BuildRequest is called.
const char* const kUsage =
    "usage: kelm-agentctl COMMAND [ARGUMENTS]\n"
    "  getalldevinfo | getoptions | updateall | checkupdate | quit\n"
    "  send_scan_data | stop_load_scan_data\n"
    "  updatefw ID | force_updatefw ID | set_device_date_time ID\n"
    "  log_ctl_on ID | log_ctl_off ID | blacklist ID FILE\n"
    "  prepare_offline_update UIN | add_other_device MODEL VENDOR SERIAL\n"
    "  app_options FILE | SessionData FILE   (sends the document in FILE)\n"
    "  raw TEXT                               (sends TEXT as it stands)\n"
    "  listen                                 (prints the agent's notifications until stopped)\n"
    "ID is the device's number (5 for COM5).\n"
    "Exit status:\n"
    "  0 the agent answered (its reply is printed), or listening ended\n"
    "  1 the agent read the request and answered nothing\n"
    "  2 wrong command line\n"
    "  3 the agent is not running, did not answer in time, or the exchange failed\n"
    "  4 the agent answered <error/>: no such command, or it could not carry it out\n"
    "    (the reply is printed)\n"
    "  5 the request is longer than the agent reads (nothing was sent)\n"
    "  6 the reply is longer than kelm-agentctl reads (nothing is printed)\n";

namespace {

// Documents sent from a file; far above any options or session document.
constexpr std::uint64_t kDocumentLimit = 1u << 20;

// Nine digits at most, so that the number always fits an int.
bool ReadId(const std::string& text, int& id) {
    // The length is tested first, so atoi, which cannot report overflow, is never given more than
    // 999999999. A sign is no digit, so "-1" fails here like "5x", while "007" passes as 7.
    if (text.size() > 9 || !ZR480::Utilities::IsAllDigits(text)) return false;
    id = std::atoi(text.c_str());
    return true;
}

std::optional<std::string> ReadDocument(const std::string& path, std::string& error) {
    std::vector<unsigned char> bytes;
    bool tooLarge = false;
    // A single call has two kinds of failure; `tooLarge` tells a file over the limit from one that
    // could not be read.
    if (!ZR480::Utilities::ReadFileBytes(path, bytes, kDocumentLimit, tooLarge)) {
        error = tooLarge ? "the file " + path + " is too large" : "cannot read the file " + path;
        return std::nullopt;
    }
    // Built from the byte range and not from a C string, so a zero byte in the file does not cut
    // the document short.
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::optional<std::string> BuildRequest(const std::vector<std::string>& args, std::string& error) {
    // These constants are whole elements such as "<quit/>", which is why the lookup below puts
    // brackets around the command before it searches.
    static const std::set<std::string> fixed = {
        zs::kGetAllDevInfoRequest,   zs::kGetOptionsRequest, zs::kUpdateAllRequest,
        zs::kCheckUpdateRequest,     zs::kQuitRequest,       zs::kSendScanDataRequest,
        zs::kStopLoadScanDataRequest};
    static const std::set<std::string> byId = {
        "updatefw",   "force_updatefw", "set_device_date_time",
        "log_ctl_on", "log_ctl_off",    "blacklist"};
    if (args.empty()) {
        error = "no command given";
        return std::nullopt;
    }
    const std::string& command = args[0];
    const size_t given = args.size() - 1;
    // Sets the message and returns std::nullopt, so a branch can report and leave in one
    // statement: a wanted count of 1 gives "updatefw takes 1 argument", any other count gets the
    // plural.
    auto wrongCount = [&](size_t wanted) {
        error =
            command + " takes " + std::to_string(wanted) + " argument" + (wanted == 1 ? "" : "s");
        return std::nullopt;
    };

    // The command has to equal an entry exactly, case included, so nothing typed by the user
    // reaches the request unless it is one of the fixed texts.
    if (fixed.count("<" + command + "/>")) {
        if (given != 0) return wrongCount(0);
        return "<" + command + "/>";
    }
    if (byId.count(command)) {
        const size_t wanted = command == "blacklist" ? 2 : 1;
        if (given != wanted) return wrongCount(wanted);
        int id = 0;
        if (!ReadId(args[1], id)) {
            error = "the device number must be a decimal number, not \"" + args[1] + "\"";
            return std::nullopt;
        }
        if (command == "updatefw") return zs::BuildUpdateFwRequest(id);
        if (command == "force_updatefw") return zs::BuildForceUpdateFwRequest(id);
        if (command == "set_device_date_time") return zs::BuildSetDeviceDateTimeRequest(id);
        if (command == "blacklist")
            return zs::BuildBlacklistRequest(id, ZR480::Utilities::FromUtf8(args[2]));
        // Just log_ctl_on and log_ctl_off get this far, since the other four names in byId have
        // returned above. A name added to byId without its own line here would be sent as
        // log_ctl_off.
        return zs::BuildLogCtlRequest(id, command == "log_ctl_on");
    }
    if (command == "prepare_offline_update") {
        if (given != 1) return wrongCount(1);
        return zs::BuildPrepareOfflineUpdateRequest(ZR480::Utilities::FromUtf8(args[1]));
    }
    if (command == "add_other_device") {
        if (given != 3) return wrongCount(3);
        return zs::BuildAddOtherDeviceRequest(args[1], args[2], args[3]);
    }
    if (command == "app_options" || command == "SessionData") {
        if (given != 1) return wrongCount(1);
        // The command name only selects this branch: it is not added to the text, nor compared
        // with the document's root element. ReadDocument sets `error` itself.
        return ReadDocument(args[1], error);
    }
    if (command == "raw") {
        if (given != 1) return wrongCount(1);
        // An empty TEXT is a valid request here: the result then holds an empty string, which is
        // not the same as holding nothing.
        return args[1];
    }
    // The program takes a bare "listen" itself, so the word arrives here when arguments follow it;
    // without this case it would be reported as unknown.
    error =
        command == "listen" ? "listen takes 0 arguments" : "unknown command \"" + command + "\"";
    return std::nullopt;
}

int SendCommand(const std::string& request, std::ostream& out, std::ostream& err,
                const SendSettings& settings) {
    // A request of exactly requestLimit bytes is still sent. Testing before the call gives this
    // failure a status of its own.
    if (request.size() > settings.requestLimit) {
        err << "kelm-agentctl: the request is " << request.size()
            << " bytes long; the agent reads at most " << settings.requestLimit << "\n";
        return kRequestTooLarge;
    }
    std::string reply;
    switch (
        platform::CallPipe(settings.pipe, request, reply, settings.replyLimit, settings.deadline)) {
        case platform::PipeCall::Reply:
            out << reply;
            // empty() has to come first, because back() on an empty string is undefined. An empty
            // reply prints as a bare line feed, and a reply that already ends in one gets no
            // second.
            if (reply.empty() || reply.back() != '\n') out << '\n';
            out.flush();
            // Only a reply equal to kErrorReply byte for byte is a refusal. It has been printed by
            // now, so the caller sees the agent's text as well as the status.
            if (reply == zs::kErrorReply) {
                err << "kelm-agentctl: the agent refused the command (no such command, or it "
                       "could not carry it out)\n";
                return kRefused;
            }
            return kOk;
        case platform::PipeCall::NoReply:
            err << "kelm-agentctl: the agent gave no reply\n";
            return kNoReply;
        case platform::PipeCall::NoServer:
            err << "kelm-agentctl: the agent is not running (nobody serves " << settings.pipe
                << ")\n";
            return kNoAgent;
        case platform::PipeCall::TimedOut:
            err << "kelm-agentctl: the agent did not answer within " << settings.deadline.count()
                << " ms\n";
            return kNoAgent;
        case platform::PipeCall::ReplyTooLarge:
            err << "kelm-agentctl: the reply is longer than " << settings.replyLimit << " bytes\n";
            return kReplyTooLarge;
        // This is the pipe call's own refusal and has nothing to do with kRefused: no agent of
        // this user was reached, hence the status for a missing agent.
        case platform::PipeCall::Refused:
            err << "kelm-agentctl: " << settings.pipe << " is served by another user\n";
            return kNoAgent;
        // Both leave the switch for the general message after it.
        case platform::PipeCall::Stopped:
        case platform::PipeCall::Failed:
            break;
    }
    err << "kelm-agentctl: the exchange with the agent failed\n";
    return kNoAgent;
}

int Listen(platform::Event& stop, std::ostream& out, std::ostream& err) {
    zs::CNamedPipeServer server;
    if (!server.Create(zs::kNoticePipeName)) {
        err << "kelm-agentctl: cannot serve " << zs::kNoticePipeName
            << " (is the utility or another listener running?)\n";
        return kNoAgent;
    }
    const Zuv::StopHandles stops{&stop};
    for (;;) {
        // Reset in each round, because a false result means either a stop or a failed accept, and
        // only a value of 0 or more in `stopped` marks the stop.
        int stopped = -1;
        if (!server.WaitForClient(stops, stopped)) {
            if (stopped >= 0) break;
            continue;  // a failed accept; the server itself waits before the next try
        }
        std::string text;
        // The sender is released when the next wait drops it: nothing is written back.
        if (!server.ReadRequest(text)) continue;
        out << text;
        if (text.empty() || text.back() != '\n') out << '\n';
        // Output to a pipe or file is buffered, so without the flush a reader could wait long
        // after the notification came.
        out.flush();
    }
    server.Close();
    return kOk;
}

}  // namespace kelm::agentctl
