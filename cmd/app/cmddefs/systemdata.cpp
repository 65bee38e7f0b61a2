/*
 * Fetches the statistics text with one control-socket call and prints it; a reply that is not a
 * JSON string is an error.
 */
#include "cmd/app/cmddefs/systemdata.h"

#include "cmd/app/rpc/rpc.h"

namespace orvalis::app::cmddefs {

base::Status SystemDataCommand(std::FILE* out) {
  auto reply = rpc::Call("SystemData.GetSystemData");
  if (!reply) return base::Fail(reply.error());
  if (!reply->is_string()) return base::Fail("SystemData.GetSystemData: the reply is not a text");
  std::fprintf(out, "%s\n", reply->get<std::string>().c_str());
  return base::Ok();
}

}  // namespace orvalis::app::cmddefs
