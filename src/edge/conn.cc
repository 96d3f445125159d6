// Per-connection task: first-byte dispatch, the SOCKS5 protocol towards the
// client (the HTTP proxy is in http_proxy.cc), authentication, then the relay.
#include "edge/client_io.h"
#include "proxyproto/socks5.h"

namespace edge {
namespace {

using proxyproto::Parse;
using proxyproto::Parsed;
namespace s5 = proxyproto::socks5;

// Answers that wait to go out with the next one: a client that sent its
// next message without waiting for our answer (it pipelined) gets the method
// choice, the login status and the CONNECT reply in one write.
struct HeldAnswers {
  ClientIO& io;
  std::string held;

  // Holds `answer` when `next` is already complete in the buffer; otherwise
  // sends it with whatever was held.
  template <class T>
  awaitable<bool> Answer(const std::string& answer, Parsed<T> (*next)(std::string_view)) {
    held += answer;
    if (next(io.buf).status == Parse::kDone) co_return true;
    co_return co_await Flush();
  }
  // Sends the last answer with whatever was held.
  awaitable<bool> Last(const std::string& answer) {
    held += answer;
    co_return co_await Flush();
  }
  awaitable<bool> Flush() {
    if (held.empty()) co_return true;
    const std::string out = std::move(held);
    held.clear();
    co_return co_await io.Write(out);
  }
};

awaitable<Established> handleSOCKS5(EdgeInbound::Impl& im, ListenerEntry& e, ClientIO& io,
                                    std::string ip) {
  auto port = e.port.load();
  Authenticator auth{im, e, *port, std::move(ip), nullptr};
  HeldAnswers answers{io, {}};

  auto greeting = co_await readMessage(io, s5::ParseGreeting);
  if (!greeting) co_return Established{};

  co_await auth.Prepare();
  uint8_t method = ChooseSocks5Method(port->AuthMode, *greeting, [&] { return auth.IPOk(); });
  // Messages are named before they are awaited: g++ 12 frees a temporary
  // built conditionally (?:, ||) inside a co_await expression twice.
  if (method == s5::kMethodRejected) auth.NoteFailure("no acceptable authentication method");
  const std::string choice = s5::MethodChoice(method);
  if (method == s5::kMethodRejected) {
    co_await answers.Last(choice);
    co_return Established{};
  }
  bool sent = false;
  if (method == s5::kMethodUserPass) {
    sent = co_await answers.Answer(choice, s5::ParseUserPass);
  } else {
    sent = co_await answers.Answer(choice, s5::ParseRequest);
  }
  if (!sent) co_return Established{};

  if (method == s5::kMethodUserPass) {
    auto up = co_await readMessage(io, s5::ParseUserPass);
    bool ok = up && auth.Check(up->user, up->password);
    const std::string status = s5::UserPassStatus(ok);
    if (!ok) {
      co_await answers.Last(status);
      co_return Established{};
    }
    if (!co_await answers.Answer(status, s5::ParseRequest)) co_return Established{};
  } else if (!auth.Check("", "")) {
    co_await answers.Flush();
    co_return Established{};
  }

  auto req = co_await readMessage(io, s5::ParseRequest);
  if (!req) {
    co_await answers.Flush();
    co_return Established{};
  }
  if (req->cmd != s5::kCmdConnect) {
    const std::string reply = s5::Reply(s5::kRepCmdUnsupported);
    co_await answers.Last(reply);
    co_return Established{};
  }

  DialFailure why;
  auto core = co_await dialMihomo(im, req->Target(), model::PortIdentity(port->PortNumber), &why);
  if (!core) {
    reportCoreError(im, core.error());
    // The core's own refusal ("not allowed by ruleset", "connection
    // refused", ...) tells the client more than a generic failure.
    const std::string reply = s5::Reply(why.rep);
    co_await answers.Last(reply);
    co_return Established{};
  }
  const std::string reply = s5::Reply(s5::kRepSuccess);
  if (!co_await answers.Last(reply)) co_return Established{};
  co_return Established{std::move(core->sock), std::move(io.buf), std::move(core->leftover),
                       req->Target(), 0};
}

// Holds one of the client address's handshake slots while it lives.
class HandshakeSlot {
 public:
  HandshakeSlot(EdgeInbound::Impl& im, const tcp::endpoint& peer) : im_(im) {
    auto a = peer.address();
    if (a.is_loopback() || (a.is_v6() && a.to_v6().is_v4_mapped() &&
                            asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback())) {
      ok_ = true;
      return;
    }
    core::MutexLock lk(im_.hs_mu);
    int& n = im_.handshaking[a.to_string()];
    if (n >= im_.opts.max_handshakes_per_client) {
      if (n == 0) im_.handshaking.erase(a.to_string());
      return;
    }
    ++n;
    key_ = a.to_string();
    ok_ = true;
  }
  ~HandshakeSlot() { Release(); }
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  bool ok() const { return ok_; }
  void Release() {
    if (key_.empty()) return;
    core::MutexLock lk(im_.hs_mu);
    auto it = im_.handshaking.find(key_);
    if (it != im_.handshaking.end() && --it->second <= 0) im_.handshaking.erase(it);
    key_.clear();
  }

 private:
  EdgeInbound::Impl& im_;
  std::string key_;
  bool ok_ = false;
};

awaitable<Established> clientHandshake(EdgeInbound::Impl& im, ListenerEntry& e, tcp::socket& s,
                                 const tcp::endpoint& peer) {
  HandshakeSlot slot(im, peer);
  if (!slot.ok()) co_return Established{};
  ClientIO io(s, im.opts.client_handshake_timeout);
  boost::system::error_code ec;
  s.non_blocking(true, ec);  // speculative reads in ReadMore
  if (!co_await io.ReadMore()) co_return Established{};
  // The SOCKS5 greeting parser reads the version byte itself.
  if (static_cast<uint8_t>(io.buf[0]) == s5::kVersion) {
    co_return co_await handleSOCKS5(im, e, io, clientAddr(peer));
  }
  // An HTTP client may keep its connection for many requests: the slot
  // counts only the wait for the first one to be admitted.
  co_return co_await handleHTTP(im, e, io, clientAddr(peer), [&slot] { slot.Release(); });
}

}  // namespace

awaitable<void> handleConn(EdgeInbound::Impl& im, std::shared_ptr<ListenerEntry> e,
                           tcp::socket client, tcp::endpoint peer, ConnToken token) {
  const bool report = reportingClosed(im);
  const auto start = report ? SteadyClock::now() : SteadyClock::time_point{};
  Established est = co_await clientHandshake(im, *e, client, peer);
  if (!est.core) co_return;
  if (report) {
    auto rec = std::make_unique<ConnRecord>();
    rec->report = &im.opts.on_conn_closed;
    rec->start = start;
    rec->info.port_identity = model::PortIdentity(e->port.load()->PortNumber);
    rec->info.client = clientAddr(peer);
    rec->info.target = std::move(est.target);
    rec->info.up = est.head_sent;
    rec->info.down = est.down_sent;
    token.Attach(std::move(rec));
  }
  // The relay lives on as plain callbacks: an idle relay then costs its two
  // sockets and one small object, not a chain of coroutine frames.
  StartRelay(im.opts.relay, std::move(client), std::move(*est.core), std::move(est.to_core),
             std::move(est.to_client), std::move(token));
}

}  // namespace edge
