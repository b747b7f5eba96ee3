/*
 * Carries service events from any thread to the timer thread through one queue, ServQueue_. Each
 * poster fills a TZELSVCNetQueueRecord (command, owner context and its number, object pointers,
 * texts, values), pushes it and usually wakes the timer. DispatchServiceQueue pops a batch and
 * gives each record to DispatchRecord, which does one of four things: moves the record into a
 * network's pending list, changes service state (dirty flags, manager mode, client moves), answers
 * a command connection, or passes it to DispatchClientsRecord. A requester is named by its pointer
 * plus the number it had when posting, and it gets an answer only if LiveRequester still matches
 * both.
 */
#include "service/dmq_zel_svc_queue.hpp"

#include <memory>
#include <utility>

#include "foundation/dmq_exception.hpp"
#include "net/dmq_sock.hpp"
#include "service/dmq_zel_cmd_proto.hpp"
#include "service/dmq_zel_svc_bases.hpp"
#include "service/dmq_zel_svc_listener_snps.hpp"
#include "service/dmq_zel_svc_server_id.hpp"
#include "service/dmq_zel_svc_tick.hpp"
#include "service/dmq_zel_svc_timer.hpp"

namespace zel {

TZELSVCListPayload::~TZELSVCListPayload() = default;

namespace {

// Only the two new-connection codes keep a socket handle in Value1. The destructor relies on this
// test, so any new code that carries a socket must be added here.
bool CarriesSocket(TZELSVCNetQueueCommand c) {
    return c == TZELSVCNetQueueCommand::fsnq_NewCommandConnection ||
           c == TZELSVCNetQueueCommand::fsnq_NewClientConnection;
}

// Sets only the command. Each poster fills just the fields its command is read with at dispatch.
std::unique_ptr<TZELSVCNetQueueRecord> NewRecord(TZELSVCNetQueueCommand Command) {
    auto r = std::make_unique<TZELSVCNetQueueRecord>();
    r->Command = Command;
    return r;
}

// A record naming a requester: Owner and the number it carries now.
std::unique_ptr<TZELSVCNetQueueRecord> NewRequest(TZELSVCNetQueueCommand Command, TZELSVCWrkCtxBase* Requester) {
    auto r = NewRecord(Command);
    r->Owner = Requester;
    // A null requester leaves OwnerId at its default. LiveRequester refuses a null Owner anyway,
    // so such a request is never answered.
    if (Requester != nullptr) r->OwnerId = Requester->Number();
    return r;
}

// A bare cast with no lookup. MoveClient and ReturnMovedClient check the pointer with IsNetwork
// before they use it; the forwarding paths only drop a null.
TZELSVCNetworkBase* NetworkOf(void* Obj) noexcept { return static_cast<TZELSVCNetworkBase*>(Obj); }

// The changed bit that codes 0 to 5 (with Save) and 6 to 12 set.
constexpr uint32_t kInstallBits[6] = {ZELSVCFlagAdmins, ZELSVCFlagMutes,  ZELSVCFlagBlocks,
                                      ZELSVCFlagRights, ZELSVCFlagModes,  ZELSVCFlagNotices};
// The list file of each install code 0 to 5, by its save code.
constexpr TZELSVCMainQueueCommand kInstallSaves[6] = {
    TZELSVCMainQueueCommand::fsmq_SaveAdmins, TZELSVCMainQueueCommand::fsmq_SaveMutes,
    TZELSVCMainQueueCommand::fsmq_SaveBlocks, TZELSVCMainQueueCommand::fsmq_SaveRights,
    TZELSVCMainQueueCommand::fsmq_SaveModes,  TZELSVCMainQueueCommand::fsmq_SaveNotices};
// Indexed by the distance of a dirty code from fsnq_DirtyAdmins. The seven Dirty codes must
// therefore stay consecutive in this order, ending with Owner.
constexpr uint32_t kDirtyBits[7] = {ZELSVCFlagAdmins, ZELSVCFlagMutes,   ZELSVCFlagBlocks, ZELSVCFlagRights,
                                    ZELSVCFlagModes,  ZELSVCFlagNotices, ZELSVCFlagOwner};


}  // namespace

// A record freed while it still holds its socket closes that socket, whether it was dropped by a
// failed push, a dispatch error or the batch reset. This keeps the connection from leaking. A
// negative Value1 means the socket was taken or there never was one.
TZELSVCNetQueueRecord::~TZELSVCNetQueueRecord() {
    if (CarriesSocket(Command) && Value1 >= 0) SockCloseVar(Value1);
}

// Hands the handle to the caller and leaves -1, so the destructor closes nothing. For example,
// with Value1 of 12 this returns 12 and Value1 becomes -1. Call it once the new owner holds the
// socket.
int TZELSVCNetQueueRecord::TakeSocket() noexcept {
    const int h = Value1;
    Value1 = -1;
    return h;
}

// ---------------------------------------------------------------------------------------------
// Posters.

void TZELService::PostServQueue(std::unique_ptr<TZELSVCNetQueueRecord>&& Rec, bool Wake) {
    // The push comes before the wake, so the woken timer finds the record. PostInstall passes
    // false, and its record waits for the next dispatch pass.
    ServQueue_.Push(std::move(Rec));
    if (Wake) Timer_->Wake();
}

// At dispatch these records only set a bit in Flags_ through kDirtyBits. They carry no data.
void TZELService::PostDirty(TZELSVCNetQueueCommand Command) { PostServQueue(NewRecord(Command)); }

void TZELService::PostDirtyAdmins() { PostDirty(TZELSVCNetQueueCommand::fsnq_DirtyAdmins); }
void TZELService::PostDirtyMutes() { PostDirty(TZELSVCNetQueueCommand::fsnq_DirtyMutes); }
void TZELService::PostDirtyBlocks() { PostDirty(TZELSVCNetQueueCommand::fsnq_DirtyBlocks); }
void TZELService::PostDirtyRights() { PostDirty(TZELSVCNetQueueCommand::fsnq_DirtyRights); }
void TZELService::PostDirtyModes() { PostDirty(TZELSVCNetQueueCommand::fsnq_DirtyModes); }
void TZELService::PostDirtyNotices() { PostDirty(TZELSVCNetQueueCommand::fsnq_DirtyNotices); }
void TZELService::PostDirtyOwner() { PostDirty(TZELSVCNetQueueCommand::fsnq_DirtyOwner); }

// Id is stored as given and not read from Requester. DispatchRecord re-posts with r.OwnerId, so a
// reply reaches only the context that made the request.
void TZELService::PostCommandReply(TZELSVCWrkCtxBase* Requester, uint32_t Id, AnsiView Text) {
    auto r = NewRecord(TZELSVCNetQueueCommand::fsnq_CommandReply);
    r->Owner = Requester;
    r->OwnerId = Id;
    r->Text1.assign(Text);
    PostServQueue(std::move(r));
}

void TZELService::PostNewConnection(TZELSVCNetQueueCommand Command, int Socket, AnsiView Address, int32_t Port,
                                    int32_t Extra) {
    std::unique_ptr<TZELSVCNetQueueRecord> r;
    // Allocated inside its own try so that even an allocation failure closes the socket handed in.
    // The caller must not close it after this call.
    try {
        r = std::make_unique<TZELSVCNetQueueRecord>();
    } catch (...) {
        SockCloseVar(Socket);
        throw;
    }
    // From here on the record owns the socket and closes it should posting fail.
    r->Command = Command;
    r->Value1 = Socket;
    r->Value2 = Port;
    r->Value3 = Extra;
    r->Text1.assign(Address);
    PostServQueue(std::move(r));
}

void TZELService::PostNewCommandConnection(int Socket, AnsiView Address, int32_t Port, int32_t Extra) {
    PostNewConnection(TZELSVCNetQueueCommand::fsnq_NewCommandConnection, Socket, Address, Port, Extra);
}

void TZELService::PostNewClientConnection(int Socket, AnsiView Address, int32_t Port, int32_t Extra) {
    PostNewConnection(TZELSVCNetQueueCommand::fsnq_NewClientConnection, Socket, Address, Port, Extra);
}

void TZELService::PostServiceTerminate() { PostServQueue(NewRecord(TZELSVCNetQueueCommand::fsnq_ServiceTerminate)); }

// ---------------------------------------------------------------------------------------------
// Posters of the worker threads (codes 47 to 52).

void TZELService::PostCreateWorker() { PostServQueue(NewRecord(TZELSVCNetQueueCommand::fsnq_CreateWorker)); }

namespace {

// Obj1 carries the reporting or source worker and Obj2 the target worker, as the posters below
// fill them. A hand-over also puts the context in Owner.
std::unique_ptr<TZELSVCNetQueueRecord> WorkerRecord(TZELSVCNetQueueCommand Command, TZELSVCWorkerBase* Obj1,
                                                    TZELSVCWorkerBase* Obj2) {
    auto r = NewRecord(Command);
    r->Obj1 = Obj1;
    r->Obj2 = Obj2;
    return r;
}

}  // namespace

void TZELService::PostWorkerClosedContexts(TZELSVCWorkerBase* Worker) {
    PostServQueue(WorkerRecord(TZELSVCNetQueueCommand::fsnq_WorkerClosedContext, Worker, nullptr));
}

void TZELService::PostWorkerNoContext(TZELSVCWorkerBase* Target) {
    PostServQueue(WorkerRecord(TZELSVCNetQueueCommand::fsnq_WorkerNoContext, nullptr, Target));
}

void TZELService::PostWorkerHandOverContext(TZELSVCWorkerBase* Source, TZELSVCWorkerBase* Target,
                                            TZELSVCWrkCtxBase* Context) {
    auto r = WorkerRecord(TZELSVCNetQueueCommand::fsnq_WorkerHandOverContext, Source, Target);
    r->Owner = Context;
    PostServQueue(std::move(r));
}

void TZELService::PostWorkerWaiting(TZELSVCWorkerBase* Worker) {
    PostServQueue(WorkerRecord(TZELSVCNetQueueCommand::fsnq_WorkerWaiting, Worker, nullptr));
}

void TZELService::PostWorkerStopped(TZELSVCWorkerBase* Worker) {
    PostServQueue(WorkerRecord(TZELSVCNetQueueCommand::fsnq_WorkerStopped, Worker, nullptr));
}

void TZELService::PostInstall(TZELSVCNetQueueCommand Command, std::vector<std::unique_ptr<TZELSVCListPayload>>&& Lists,
                              bool Save) {
    // Value1 carries Save. Objects holds one payload per network index, and InstallLists splits
    // them into one record per network.
    auto r = NewRecord(Command);
    r->Objects = std::move(Lists);
    r->Value1 = Save ? 1 : 0;
    // Not woken: the lists are installed at the next regular dispatch pass.
    PostServQueue(std::move(r), false);
}

void TZELService::PostInstallAdmins(std::vector<std::unique_ptr<TZELSVCListPayload>>&& Lists, bool Save) {
    PostInstall(TZELSVCNetQueueCommand::fsnq_InstallAdmins, std::move(Lists), Save);
}
void TZELService::PostInstallMutes(std::vector<std::unique_ptr<TZELSVCListPayload>>&& Lists, bool Save) {
    PostInstall(TZELSVCNetQueueCommand::fsnq_InstallMutes, std::move(Lists), Save);
}
void TZELService::PostInstallBlocks(std::vector<std::unique_ptr<TZELSVCListPayload>>&& Lists, bool Save) {
    PostInstall(TZELSVCNetQueueCommand::fsnq_InstallBlocks, std::move(Lists), Save);
}
void TZELService::PostInstallRights(std::vector<std::unique_ptr<TZELSVCListPayload>>&& Lists, bool Save) {
    PostInstall(TZELSVCNetQueueCommand::fsnq_InstallRights, std::move(Lists), Save);
}
void TZELService::PostInstallModes(std::vector<std::unique_ptr<TZELSVCListPayload>>&& Lists, bool Save) {
    PostInstall(TZELSVCNetQueueCommand::fsnq_InstallModes, std::move(Lists), Save);
}
void TZELService::PostInstallNotices(std::vector<std::unique_ptr<TZELSVCListPayload>>&& Lists, bool Save) {
    PostInstall(TZELSVCNetQueueCommand::fsnq_InstallNotices, std::move(Lists), Save);
}

void TZELService::PostToNetwork(TZELSVCNetQueueCommand Command, TZELSVCNetworkBase* Network, AnsiView Text1,
                                AnsiView Text2, int32_t Value1, int32_t Value2) {
    // Obj2 names the network. DispatchRecord forwards these codes to NetworkOf(Obj2), and a null
    // pointer drops them, except for the server manager mode, which is handled without a network.
    auto r = NewRecord(Command);
    r->Obj2 = Network;
    r->Text1.assign(Text1);
    r->Text2.assign(Text2);
    r->Value1 = Value1;
    r->Value2 = Value2;
    PostServQueue(std::move(r));
}

void TZELService::PostCommandMute(AnsiView ClientId, TZELSVCNetworkBase* Network, int32_t Time, bool On) {
    // Mute and block put ClientId in Text2 and leave Text1 empty, with Time in Value1 and On in
    // Value2. Admin and right put their key in Text1 instead.
    PostToNetwork(TZELSVCNetQueueCommand::fsnq_CmdMute, Network, {}, ClientId, Time, On ? 1 : 0);
}
void TZELService::PostCommandBlock(AnsiView ClientId, TZELSVCNetworkBase* Network, int32_t Time, bool On) {
    PostToNetwork(TZELSVCNetQueueCommand::fsnq_CmdBlock, Network, {}, ClientId, Time, On ? 1 : 0);
}
void TZELService::PostCommandAdmin(AnsiView ClientId, TZELSVCNetworkBase* Network, bool Add) {
    PostToNetwork(TZELSVCNetQueueCommand::fsnq_CmdAdmin, Network, ClientId, {}, Add ? 1 : 0, 0);
}
void TZELService::PostCommandRight(AnsiView Key, TZELSVCNetworkBase* Network, bool Add) {
    PostToNetwork(TZELSVCNetQueueCommand::fsnq_CmdRight, Network, Key, {}, Add ? 1 : 0, 0);
}
void TZELService::PostCommandRightMark(AnsiView Key, TZELSVCNetworkBase* Network, bool Mark) {
    PostToNetwork(TZELSVCNetQueueCommand::fsnq_CmdRightMark, Network, Key, {}, Mark ? 1 : 0, 0);
}
void TZELService::PostCommandNoticeSet(AnsiView NoticeCharset, AnsiView NoticeUtf8, TZELSVCNetworkBase* Network) {
    // Set and clear share one code. Clear is told apart only by both texts being empty, so a set
    // must carry a non-empty text.
    PostToNetwork(TZELSVCNetQueueCommand::fsnq_CmdNotice, Network, NoticeCharset, NoticeUtf8, 0, 0);
}
void TZELService::PostCommandNoticeClear(TZELSVCNetworkBase* Network) {
    PostToNetwork(TZELSVCNetQueueCommand::fsnq_CmdNotice, Network, {}, {}, 0, 0);
}
void TZELService::PostCommandSetServerManagerMode(int32_t Mode) {
    // A null network is expected here: dispatch keeps Value1 as the server-wide mode when it is 0
    // to 3 and sends it to every network.
    PostToNetwork(TZELSVCNetQueueCommand::fsnq_SetServerManagerMode, nullptr, {}, {}, Mode, 0);
}
void TZELService::PostCommandSetNetManagerMode(TZELSVCNetworkBase* Network, int32_t Mode) {
    PostToNetwork(TZELSVCNetQueueCommand::fsnq_SetNetManagerMode, Network, {}, {}, Mode, 0);
}

void TZELService::PostRequest(TZELSVCNetQueueCommand Command, TZELSVCWrkCtxBase* Requester,
                              TZELSVCNetworkBase* Network, int32_t Value1) {
    // Every request posted through here is answered only if LiveRequester still holds when it is
    // dispatched.
    auto r = NewRequest(Command, Requester);
    r->Obj2 = Network;
    r->Value1 = Value1;
    PostServQueue(std::move(r));
}

void TZELService::PostCommandConnMode(TZELSVCNetworkBase* Network, int32_t Mode, TZELSVCWrkCtxBase* Requester) {
    PostRequest(TZELSVCNetQueueCommand::fsnq_CmdConnMode, Requester, Network, Mode);
}
void TZELService::PostCommandTalkMode(TZELSVCNetworkBase* Network, int32_t Mode, TZELSVCWrkCtxBase* Requester) {
    PostRequest(TZELSVCNetQueueCommand::fsnq_CmdTalkMode, Requester, Network, Mode);
}
void TZELService::PostCommandListNetwork(TZELSVCNetworkBase* Network, TZELSVCWrkCtxBase* Requester) {
    PostRequest(TZELSVCNetQueueCommand::fsnq_CmdListNetwork, Requester, Network, 0);
}
void TZELService::PostCommandListAll(TZELSVCWrkCtxBase* Requester) {
    PostRequest(TZELSVCNetQueueCommand::fsnq_CmdListAll, Requester, nullptr, 0);
}
void TZELService::PostCommandThreads(TZELSVCWrkCtxBase* Requester) {
    PostRequest(TZELSVCNetQueueCommand::fsnq_CmdThreads, Requester, nullptr, 0);
}
void TZELService::PostCommandFlushData(TZELSVCWrkCtxBase* Requester) {
    PostRequest(TZELSVCNetQueueCommand::fsnq_CmdFlushData, Requester, nullptr, 0);
}
void TZELService::PostCommandDisconnectManagerByIndex(int32_t Index, TZELSVCWrkCtxBase* Requester) {
    PostRequest(TZELSVCNetQueueCommand::fsnq_CmdDisconnectManagerByIndex, Requester, nullptr, Index);
}

void TZELService::PostCommandDisconnectManagerByAddress(AnsiView Address, int32_t Port,
                                                        TZELSVCWrkCtxBase* Requester) {
    auto r = NewRequest(TZELSVCNetQueueCommand::fsnq_CmdDisconnectManagerByAddress, Requester);
    r->Text1.assign(Address);
    // Value1 is the port here, not an index; HandOverManagerDisconnect looks the link up by Text1
    // and this port.
    r->Value1 = Port;
    PostServQueue(std::move(r));
}

void TZELService::PostCommandDisconnect(TZELSVCNetworkBase* Network, AnsiView ClientId, TZELSVCWrkCtxBase* Requester) {
    auto r = NewRequest(TZELSVCNetQueueCommand::fsnq_CmdDisconnect, Requester);
    r->Obj2 = Network;
    r->Text1.assign(ClientId);
    PostServQueue(std::move(r));
}

void TZELService::PostClientMoveRequest(TZELSVCWrkCtxBase* Requester, TZELSVCNetworkBase* Target, AnsiView ClientId,
                                        int32_t Time, const TZELSVCLineStamp& Stamp) {
    // Obj1 stays null here. At dispatch it becomes the network the requester is in at that moment,
    // after AdmitsRequest has checked the stamp set here.
    auto r = NewRequest(TZELSVCNetQueueCommand::fsnq_MoveClient, Requester);
    StampRecord(*r, Stamp);
    r->Obj2 = Target;
    r->Text1.assign(ClientId);
    r->Value1 = Time;
    PostServQueue(std::move(r));
}

void TZELService::PostCommandMoveClient(TZELSVCWrkCtxBase* Requester, TZELSVCNetworkBase* Source,
                                        TZELSVCNetworkBase* Target, AnsiView ClientId, int32_t Time) {
    auto r = NewRequest(TZELSVCNetQueueCommand::fsnq_CmdMoveClient, Requester);
    r->Obj1 = Source;
    r->Obj2 = Target;
    r->Text1.assign(ClientId);
    r->Value1 = Time;
    PostServQueue(std::move(r));
}

void TZELService::PostCountdownExpired(TZELSVCWrkCtxBase* Client, TZELSVCNetworkBase* Network,
                                       TZELSVCNetworkBase* Home) {
    // ReturnMovedClient reads Obj1 as the network the client is in now and Obj2 as its home.
    auto r = NewRecord(TZELSVCNetQueueCommand::fsnq_CountdownExpired);
    r->Owner = Client;
    r->Obj1 = Network;
    r->Obj2 = Home;
    PostServQueue(std::move(r));
}

void TZELService::PostClientCommand(TZELSVCNetQueueCommand Command, TZELSVCWrkCtxBase* Context,
                                    const TZELSVCClientCommandArgs& Args) {
    // Owner and OwnerId come from NewRequest, and every other field is copied from Args as is. The
    // record is dispatched by its code, so the layout depends on the command.
    auto r = NewRequest(Command, Context);
    r->Obj1 = Args.Obj1;
    r->Obj2 = Args.Obj2;
    r->Text1.assign(Args.Text1);
    r->Text2.assign(Args.Text2);
    r->Text3.assign(Args.Text3);
    r->Value1 = Args.Value1;
    r->Value2 = Args.Value2;
    r->Value3 = Args.Value3;
    PostServQueue(std::move(r));
}

// ---- System Manager links ----

void TZELService::PostManagerAnswer(TZELSVCWrkCtxBase* Client, uint32_t ClientId, TZELSVCNetworkBase* Network,
                                    int32_t Result, int32_t Index, int32_t Value, AnsiView Text,
                                    AnsiView ClientIdText) {
    // OwnerId is the number passed in, not read from Client. The record is forwarded to the
    // network in Obj2, and a null network drops it.
    auto r = NewRecord(TZELSVCNetQueueCommand::fsnq_ManagerAuthAnswer);
    r->Owner = Client;
    r->OwnerId = ClientId;
    r->Obj2 = Network;
    r->Text1.assign(ClientIdText);
    r->Text2.assign(Text);
    r->Value1 = Result;
    r->Value2 = Index;
    r->Value3 = Value;
    PostServQueue(std::move(r));
}

void TZELService::PostManagerLinkState(int32_t Index, bool Up) {
    // Value1 is the link index. Dispatch sends a record with the same command and index to every
    // network.
    auto r = NewRecord(Up ? TZELSVCNetQueueCommand::fsnq_ManagerLinkUp : TZELSVCNetQueueCommand::fsnq_ManagerLinkDown);
    r->Value1 = Index;
    PostServQueue(std::move(r));
}

// ---- end of the System Manager links' posters

void TZELService::StopService() {
    // The exchange lets only the first caller through, from any thread. Later calls return at
    // once, so the listener is stopped and ServiceStop is posted only once.
    if (!ServiceStarted_.exchange(false, std::memory_order_acq_rel)) return;
    Listener_->StopListening();
    PostServQueue(NewRecord(TZELSVCNetQueueCommand::fsnq_ServiceStop));
}

void TZELService::StopServiceAndListener() {
    StopService();
    // Runs even when the service was already stopped, because StopService returns early without
    // touching the listener.
    Listener_->TerminateAndWakeUp();
}

// ---------------------------------------------------------------------------------------------
// Posters of the client and command contexts (codes 38 to 41).

void TZELService::PostClientHandshakeDone(TZELSVCWrkCtxBase* Context) {
    auto r = NewRecord(TZELSVCNetQueueCommand::fsnq_ClientHandshakeDone);
    r->Owner = Context;
    PostServQueue(std::move(r));
}

void TZELService::PostLoginRefused(TZELSVCWrkCtxBase* Context, AnsiView Answer) {
    auto r = NewRecord(TZELSVCNetQueueCommand::fsnq_LoginRefused);
    r->Owner = Context;
    r->Text1.assign(Answer);
    PostServQueue(std::move(r));
}

namespace {

// The record is made before the flag is taken, so that a failed allocation leaves the flag clear
// for a later attempt.
std::unique_ptr<TZELSVCNetQueueRecord> NewClosedRecord(TZELSVCNetQueueCommand Command, TZELSVCWrkCtxBase* Context,
                                                       void* Value) {
    auto r = NewRecord(Command);
    // When MarkClosedPosted refuses, the new record is freed and nothing is posted, and the
    // posters below return false. The caller learns that no close record was queued by this call.
    if (!Context->MarkClosedPosted()) return nullptr;
    r->Owner = Context;
    r->Obj1 = Value;
    return r;
}

}  // namespace

bool TZELService::PostContextClosed(TZELSVCWrkCtxBase* Context, void* Value) {
    auto r = NewClosedRecord(TZELSVCNetQueueCommand::fsnq_ClientDisconnected, Context, Value);
    if (!r) return false;
    PostServQueue(std::move(r));
    return true;
}

bool TZELService::PostCommandContextClosed(TZELSVCWrkCtxBase* Context, void* Value) {
    auto r = NewClosedRecord(TZELSVCNetQueueCommand::fsnq_CommandDisconnected, Context, Value);
    if (!r) return false;
    PostServQueue(std::move(r));
    return true;
}

// The dispatcher (timer thread).

void TZELService::DispatchServiceQueue() {
    // At most kServQueueBatch records are handled per call; any left wait in the queue for the
    // next call.
    std::unique_ptr<TZELSVCNetQueueRecord> batch[kServQueueBatch];
    const int32_t n = ServQueue_.PopMany(batch, kServQueueBatch);
    // One record's failure costs only that record: a lost close or worker record would leak its
    // context and counts, so that the server never ends.
    for (int32_t i = 0; i < n; ++i) {
        GuardedCall([&] { DispatchRecord(batch[i]); },
                    [this](const char* ClassName, const std::string& Message) { LogTickError(ClassName, Message); });
        // Frees a record the dispatch did not move on. A socket still held is closed here, and a
        // failed record is freed the same way.
        batch[i].reset();
    }
}

// Rec is passed by reference so that the forwarding branches can move it into a network. Any other
// branch leaves it for the caller to free.
void TZELService::DispatchRecord(std::unique_ptr<TZELSVCNetQueueRecord>& Rec) {
    using C = TZELSVCNetQueueCommand;
    TZELSVCNetQueueRecord& r = *Rec;
    const int code = static_cast<int>(r.Command);
    // The network range is checked before the switch. Such a client record goes to the network its
    // owner is in at dispatch, and a null owner or network drops it.
    if (code >= ZELSVCFirstNetworkCode && code <= ZELSVCLastNetworkCode) {
        if (r.Owner != nullptr) ForwardToNetwork(r.Owner->Network(), Rec);
        return;
    }
    switch (r.Command) {
        case C::fsnq_InstallAdmins: case C::fsnq_InstallMutes: case C::fsnq_InstallBlocks:
        case C::fsnq_InstallRights: case C::fsnq_InstallModes: case C::fsnq_InstallNotices:
            InstallLists(r);
            return;
        case C::fsnq_DirtyAdmins: case C::fsnq_DirtyMutes: case C::fsnq_DirtyBlocks: case C::fsnq_DirtyRights:
        case C::fsnq_DirtyModes: case C::fsnq_DirtyNotices: case C::fsnq_DirtyOwner:
            // For example, fsnq_DirtyModes lies four codes after fsnq_DirtyAdmins and sets
            // kDirtyBits[4], ZELSVCFlagModes.
            Flags_ |= kDirtyBits[code - static_cast<int>(C::fsnq_DirtyAdmins)];
            return;
        case C::fsnq_CmdMute: case C::fsnq_CmdBlock: case C::fsnq_CmdAdmin: case C::fsnq_CmdRight:
        case C::fsnq_CmdRightMark: case C::fsnq_CmdNotice: case C::fsnq_CmdConnMode: case C::fsnq_CmdTalkMode:
        case C::fsnq_SetNetManagerMode: case C::fsnq_ManagerAuthAnswer:
            ForwardToNetwork(NetworkOf(r.Obj2), Rec);
            return;
        case C::fsnq_CmdListNetwork:
            // A requester that left or was reused since posting gets no list. The network pointer
            // is not checked here; PrepareCmdList is called on it as given.
            if (LiveRequester(r)) SendListAnswer(*r.Owner, NetworkOf(r.Obj2));
            return;
        case C::fsnq_CmdListAll:
            if (LiveRequester(r)) SendListAnswer(*r.Owner, nullptr);
            return;
        case C::fsnq_CmdThreads:
            if (LiveRequester(r)) SendThreadsAnswer(*r.Owner);
            return;
        case C::fsnq_CmdFlushData:
            // Saved in every case: a requester that left meanwhile still asked for it.
            Flags_ |= ZELSVCFlagAllListsButOwner | ZELSVCFlagFlushAnswers;
            if (LiveRequester(r)) {
                FlusherQueue_.PushContext(r.Owner);
                ++FlushItemsPending_;
            }
            return;
        case C::fsnq_Unposted25: case C::fsnq_Unposted32:
            if (r.Owner != nullptr) ForwardToNetwork(r.Owner->Network(), Rec);
            return;
        case C::fsnq_SetServerManagerMode:
            // Forwarded even when it repeats the last one: a network may have been given another
            // mode of its own since, and the server-wide word brings it back.
            if (r.Value1 < 0 || r.Value1 > 3) return;
            ServerManagerMode_ = static_cast<TZELSystemManagerMode>(r.Value1);
            PostToNetworks(C::fsnq_SetServerManagerMode, r.Value1);
            return;
        case C::fsnq_MoveClient: case C::fsnq_CmdMoveClient: case C::fsnq_CountdownExpired:
            DispatchMoveRecord(Rec);
            return;
        case C::fsnq_CommandReply:
            if (LiveRequester(r)) r.Owner->SendCommandText(r.Text1);
            return;
        case C::fsnq_CmdDisconnectManagerByIndex: case C::fsnq_CmdDisconnectManagerByAddress: {
            // A disconnect by address always goes on to the lookup, while one by index needs 0 to
            // 2. For example, an index of 3 is answered NotConnectedToServer at once.
            const bool indexValid =
                r.Command == C::fsnq_CmdDisconnectManagerByAddress || (r.Value1 >= 0 && r.Value1 <= 2);
            // The refusal is posted through the queue, not sent here, so LiveRequester checks the
            // requester at that record's own dispatch.
            if (!indexValid || !HandOverManagerDisconnect(r))
                PostCommandReply(r.Owner, r.OwnerId,
                                 ChannelCommandAnswerInfo(TZELChannelCommandAnswer::fsca_NotConnectedToServer).Wire);
            return;
        }
        case C::fsnq_CmdDisconnect:
            DisconnectCommand(Rec);
            return;
        case C::fsnq_NewCommandConnection: case C::fsnq_NewClientConnection: case C::fsnq_ClientHandshakeDone:
        case C::fsnq_LoginRefused: case C::fsnq_ClientDisconnected: case C::fsnq_CommandDisconnected:
        case C::fsnq_CreateWorker: case C::fsnq_WorkerClosedContext: case C::fsnq_WorkerNoContext:
        case C::fsnq_WorkerHandOverContext: case C::fsnq_WorkerWaiting: case C::fsnq_WorkerStopped:
        case C::fsnq_ServiceTerminate:
            DispatchClientsRecord(Rec);
            return;
        case C::fsnq_ManagerLinkUp: case C::fsnq_ManagerLinkDown:
            PostToNetworks(r.Command, r.Value1);
            return;
        case C::fsnq_ServiceStop:
            // Undefined connections are aborted first, then command contexts are closed, and then
            // each network gets a record to kick all its clients.
            AbortUndefinedConnections(TZELSVCDisconnectCause::fsdc_ServerStopped);
            CloseCommandContexts(TZELSVCDisconnectCause::fsdc_ServerStopped);
            PostToNetworks(C::fsnq_KickAllStopped, 0);
            return;
        default:
            // GuardedCall in DispatchServiceQueue logs this, and the batch loop frees the record.
            throw Exception(FormatA("Unknown service queue command: %d", code));
    }
}

void TZELService::ForwardToNetwork(TZELSVCNetworkBase* Network, std::unique_ptr<TZELSVCNetQueueRecord>& Rec) {
    // A dropped record stays in Rec and is freed by the batch loop.
    if (Network == nullptr) return;
    Network->AddPending(std::move(Rec));
}

void TZELService::PostToNetworks(TZELSVCNetQueueCommand Command, int32_t Value1) {
    // From the last network to the first, with a new record for each network, because each pending
    // list takes ownership of its own record.
    for (int32_t i = Networks_.Count() - 1; i >= 0; --i) {
        auto r = NewRecord(Command);
        r->Value1 = Value1;
        Networks_.Networks(i)->AddPending(std::move(r));
    }
}

bool TZELService::LiveRequester(const TZELSVCNetQueueRecord& Rec) const noexcept {
    // Needs all three: a non-null Owner, still listed among the command contexts, with the same
    // number as when posted. A freed context fails the list test, and a context reused at the same
    // address with a new number fails the last test. A client context never passes.
    return Rec.Owner != nullptr && CommandContexts_.IndexOf(static_cast<const void*>(Rec.Owner)) >= 0 &&
           Rec.Owner->Number() == Rec.OwnerId;
}

// Codes 0 to 5: each network gets its own payload in a record of its own, from the last network
// to the first.
void TZELService::InstallLists(TZELSVCNetQueueRecord& Rec) {
    for (int32_t i = Networks_.Count() - 1; i >= 0; --i) {
        auto r = NewRecord(Rec.Command);
        // A network past the end of Objects gets a record with an empty Payload. With three
        // networks and two payloads, for example, network 2 gets none.
        if (static_cast<size_t>(i) < Rec.Objects.size()) r->Payload = std::move(Rec.Objects[static_cast<size_t>(i)]);
        r->Value1 = Rec.Value1;
        r->Value2 = Rec.Value2;
        Networks_.Networks(i)->AddPending(std::move(r));
    }
    // A save of the list queued before this install and not yet written when the read began is
    // written after the read, with the list as it was before the install (a change made during
    // the read queues one): the list is written again once it is installed.
    const int kind = static_cast<int>(Rec.Command);
    // The install code itself is the index into kInstallSaves and kInstallBits, so the six install
    // codes must be 0 to 5 in the same order as those tables.
    const bool stale =
        Rec.Value2 != 0 &&
        SavesPosted_[size_t(kInstallSaves[kind])].load(std::memory_order_relaxed) != static_cast<uint32_t>(Rec.Value3);
    // A requested save or a stale one sets the list's changed bit; otherwise the installed list is
    // not written.
    if (Rec.Value1 != 0 || stale) Flags_ |= kInstallBits[kind];
}

void TZELService::DisconnectCommand(std::unique_ptr<TZELSVCNetQueueRecord>& Rec) {
    // A null Obj2 means the whole server: undefined connections are aborted and every network
    // kicks all its clients. An empty ClientId kicks all of one network; anything else goes to
    // that network to handle.
    TZELSVCNetworkBase* network = NetworkOf(Rec->Obj2);
    if (network == nullptr) {
        AbortUndefinedConnections(TZELSVCDisconnectCause::fsdc_ByOwner);
        PostToNetworks(TZELSVCNetQueueCommand::fsnq_KickAllByOwner, 0);
    } else if (Rec->Text1.empty()) {
        network->AddPending(NewRecord(TZELSVCNetQueueCommand::fsnq_KickAllByOwner));
    } else {
        ForwardToNetwork(network, Rec);
    }
}

void TZELService::SendListAnswer(TZELSVCWrkCtxBase& Requester, TZELSVCNetworkBase* Only) {
    std::vector<TZELCmdListBlock> blocks;
    // One network gives one block. Otherwise there is one block per network in list order, and
    // each is filled by its network.
    if (Only != nullptr) {
        Only->PrepareCmdList(blocks.emplace_back());
    } else {
        blocks.resize(static_cast<size_t>(Networks_.Count()));
        for (int32_t i = 0; i < Networks_.Count(); ++i) Networks_.Networks(i)->PrepareCmdList(blocks[size_t(i)]);
    }
    // AnswerBld_ is shared by the answers and reset before each one.
    StrBldAReset(AnswerBld_);
    AddCmdListAnswer(AnswerBld_, blocks);
    Requester.SendCommandText(StrBldAView(AnswerBld_));
}

void TZELService::SendThreadsAnswer(TZELSVCWrkCtxBase& Requester) {
    std::vector<int32_t> used;
    used.reserve(Workers_.size());
    // Slots in use are capacity minus free minus reserved; for example, 64 - 50 - 4 gives 10.
    for (const auto& w : Workers_) used.push_back(w->Capacity() - w->FreeCount() - w->ReservedCount());
    StrBldAReset(AnswerBld_);
    AddCmdThreadsAnswer(AnswerBld_, used);
    Requester.SendCommandText(StrBldAView(AnswerBld_));
}

// ---------------------------------------------------------------------------------------------
// Seams: the defaults keep the record for release.

namespace {
using C = TZELSVCNetQueueCommand;
}  // namespace

void TZELService::DispatchMoveRecord(std::unique_ptr<TZELSVCNetQueueRecord>& Rec) {
    TZELSVCNetQueueRecord& r = *Rec;
    switch (r.Command) {
        case C::fsnq_MoveClient: {
            // The requester must still be a member of the network it was read in, with the rights
            // it was read with there (a move since, its own or an operator's, drops the line); one
            // that is leaving is a member until its disconnect, which comes after this line.
            TZELSVCNetworkBase* net = r.Owner != nullptr ? r.Owner->Network() : nullptr;
            if (net == nullptr || !net->AdmitsRequest(r)) return;
            // The source becomes the requester's network at this moment, so MoveClient reads it
            // the same way as for an operator's move.
            r.Obj1 = net;
            MoveClient(r);
            return;
        }
        case C::fsnq_CmdMoveClient:
            if (LiveRequester(r)) MoveClient(r);
            return;
        case C::fsnq_CountdownExpired:
            // A client no longer listed, because it went home, was moved home or was freed,
            // ignores its countdown.
            if (TemporaryMoves_.IndexOf(r.Owner) >= 0) ReturnMovedClient(r);
            return;
        default:
            return;
    }
}

void TZELService::SetOwner(AnsiView ON, AnsiView ON8) {
    ServerOwner_.ON = AnsiString(ON);
    ServerOwner_.ON8 = AnsiString(ON8);
    // Both forms are stored before the owner list is marked, so the rewrite writes the new values.
    MarkListsForRewrite(ZELSVCFlagOwner);
}

// A linear scan over the list. Record pointers are checked here because they may name a network no
// longer in the list.
bool TZELService::IsNetwork(const void* Obj) const noexcept {
    for (int32_t i = 0; i < Networks_.Count(); ++i)
        if (Networks_.Networks(i) == Obj) return true;
    return false;
}

void TZELService::MoveClient(TZELSVCNetQueueRecord& Rec) {
    const auto answer = [&](TZELChannelCommandAnswer A) {
        // Only a command connection is answered; a client's own request gets no reply line.
        if (Rec.Command == C::fsnq_CmdMoveClient && LiveRequester(Rec))
            Rec.Owner->SendCommandText(ChannelCommandAnswerInfo(A).Wire);
    };
    // Both pointers are checked before either is used as a network; an unlisted one is answered
    // NoNetwork.
    if (!IsNetwork(Rec.Obj1) || !IsNetwork(Rec.Obj2)) return answer(TZELChannelCommandAnswer::fsca_NoNetwork);
    TZELSVCNetworkBase* source = NetworkOf(Rec.Obj1);
    TZELSVCNetworkBase* target = NetworkOf(Rec.Obj2);
    RunNetworkWhenDue(*source);
    RunNetworkWhenDue(*target);
    TZELSVCWrkCtxBase* client = nullptr;
    const uint8_t found = source->FindActiveClient(Rec.Text1, client);
    // A result of 5 means the source cannot look the client up. Any other non-zero result or a
    // null client is answered NoClientOnline.
    if (found == 5) return answer(TZELChannelCommandAnswer::fsca_NotSupported);
    if (found != 0 || client == nullptr) return answer(TZELChannelCommandAnswer::fsca_NoClientOnline);
    if (!target->CanAcceptClient(client)) return answer(TZELChannelCommandAnswer::fsca_Denied);
    // During a timed move, a move to a third network, or one home with a time of 1 or more, is
    // Denied. A move home with a time of 0 or less ends the listing and then moves the client.
    if (TemporaryMoves_.IndexOf(client) >= 0) {
        // Only a permanent move home ends a timed move.
        if (client->HomeNetwork() != target || Rec.Value1 >= 1) return answer(TZELChannelCommandAnswer::fsca_Denied);
        TemporaryMoves_.Remove(client);
    } else if (Rec.Value1 > 0) {
        TemporaryMoves_.Add(client);
    }
    source->RemoveClient(client);
    // The countdown and the time given to AddMovedClient are Value1 when it is positive and 0
    // otherwise. 1 marks a move here, and ReturnMovedClient passes 2 for a return home.
    client->SetMoveCountdown(Rec.Value1 > 0 ? Rec.Value1 : 0);
    target->AddMovedClient(client, 1, Rec.Value1 > 0 ? Rec.Value1 : 0);
    answer(TZELChannelCommandAnswer::fsca_OK);
}

void TZELService::ReturnMovedClient(TZELSVCNetQueueRecord& Rec) {
    // When either network has left the list, only the listing is dropped; the client stays where
    // it is with no timed move.
    if (!IsNetwork(Rec.Obj1) || !IsNetwork(Rec.Obj2)) {
        TemporaryMoves_.Remove(Rec.Owner);
        return;
    }
    TZELSVCNetworkBase* current = NetworkOf(Rec.Obj1);
    TZELSVCNetworkBase* home = NetworkOf(Rec.Obj2);
    RunNetworkWhenDue(*current);
    RunNetworkWhenDue(*home);
    // A client freed meanwhile left the list with its disconnect.
    if (TemporaryMoves_.IndexOf(Rec.Owner) < 0) return;
    TZELSVCWrkCtxBase* client = Rec.Owner;
    // Only a client that is still in current but not yet an active member is retried. One that has
    // left current falls through to the removal below.
    if (!current->IsActiveMember(client, client->Number()) && client->Network() == current) {
        // Not admitted yet (its verdict, quarantine or first housekeeping still ahead): the time
        // is over, so it goes home at the first second that finds it a member.
        client->SetMoveCountdown(1);
        return;
    }
    TemporaryMoves_.Remove(client);
    // Once unlisted, a client that is no longer a member or that home refuses stays where it is as
    // a permanent member.
    if (!current->IsActiveMember(client, client->Number()) || !home->CanAcceptClient(client)) return;
    current->RemoveClient(client);
    home->AddMovedClient(client, 2, 0);
}
bool TZELService::HandOverManagerDisconnect(const TZELSVCNetQueueRecord& Rec) {
    // By index, Value1 is the link; by address, the link is found from Text1 and the port in
    // Value1.
    const int32_t index = Rec.Command == TZELSVCNetQueueCommand::fsnq_CmdDisconnectManagerByIndex
                              ? Rec.Value1
                              : FindManagerLink(Rec.Text1, Rec.Value1);
    // No link at that index returns false, and the caller then posts the NotConnectedToServer
    // reply.
    if (ManagerLink(index) == nullptr) return false;
    // The link answers the requester itself, by its state ("+OK\r\n" or "-NOTCONNECTED\r\n").
    SysManDisconnectByIndex(index, Rec.Owner, Rec.OwnerId);
    return true;
}

}  // namespace zel
