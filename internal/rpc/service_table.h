#pragma once
// The control-socket service table: service name -> methods, each taking one
// JSON argument and giving one JSON reply or an Error. Methods are called as
// "Service.Method". Services() is the one table of the process, filled at
// start-up (before the socket server opens) and read by every connection.
// A ServiceTable is safe to use from any thread; a method runs on the
// caller's thread without any table lock held, so methods must guard the
// state they touch.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::rpc {

// The argument is {} when the caller gives none; a method with no reply
// returns an empty object.
using Method = std::function<base::Result<base::Json>(const base::Json& argument)>;
// Method name (without the service) -> handler.
using Methods = std::map<std::string, Method, std::less<>>;

class ServiceTable {
 public:
  // Adds `methods` under `service`. Refused: an empty name, a name with a
  // dot, a name already registered, no methods, or a method without a
  // handler.
  base::Status Register(std::string_view service, Methods methods);

  // Runs "Service.Method" with `argument`. A method that throws is reported
  // as an error; nothing escapes.
  base::Result<base::Json> Call(std::string_view service_method, const base::Json& argument) const;

 private:
  base::Result<Method> Find(std::string_view service_method) const;

  mutable std::shared_mutex services_lock_;
  std::map<std::string, std::shared_ptr<const Methods>, std::less<>> services_;
};

// The process-wide table.
ServiceTable& Services();

// Registers on Services(); a failure is logged at error level as
// "rpc register name" with `error`, and returned.
base::Status RegisterName(std::string_view name, Methods methods);

}  // namespace orvalis::rpc
