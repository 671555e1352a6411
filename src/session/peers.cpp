#include "session/peers.hpp"

namespace tallowen::session {

SessionPeers session_peers(const runtime::App& app) {
  SessionPeers peers;
  if (const SessionPeers* registered = app.state<SessionPeers>(); registered != nullptr) peers = *registered;
  if (!peers.remote_end) peers.remote_end = std::make_shared<NoRemoteSessionEnd>();
  if (!peers.invites) peers.invites = std::make_shared<NoFocusInvites>();
  if (!peers.rooms) peers.rooms = std::make_shared<NoRoomReporter>();
  return peers;
}

}  // namespace tallowen::session
