#pragma once
// For tests only: the test agent's default answers. Each request of the
// agent protocol is run here with the server's own local runners (sql.*
// through the local SQL runner and its sessions, shell.run locally or over
// SSH when it carries the hop, webtask.run through the local web runner),
// so a run through the test agent reaches real databases, shells and HTTP
// peers. Other message types get no answer.
//
// The responder may be called from several threads at once; a session's
// statements run one at a time on the session's own thread.

#include "internal/testagent/test_agent.h"

namespace orvalis::testagent {

Responder RunnerResponder();

}  // namespace orvalis::testagent
