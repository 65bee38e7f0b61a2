/*
 * Holds the registered services in a map behind a reader-writer lock and dispatches
 * "Service.Method" calls to them. Register takes the lock exclusively, while Call goes through
 * Find, which copies the handler out under a shared lock and releases it before the handler runs.
 * Failures, thrown exceptions included, come back as error values.
 */
#include "internal/rpc/service_table.h"

#include <exception>
#include <mutex>

#include "internal/log/log.h"

namespace orvalis::rpc {

base::Status ServiceTable::Register(std::string_view service, Methods methods) {
  if (service.empty()) return base::Fail("rpc: no service name");
  if (service.find('.') != std::string_view::npos) {
    return base::Fail(base::Errorf("rpc: service name {} holds a dot", service));
  }
  if (methods.empty()) return base::Fail(base::Errorf("rpc: service {} has no methods", service));
  for (const auto& [name, method] : methods) {
    if (name.empty() || !method) {
      return base::Fail(base::Errorf("rpc: service {} has a method without a name or handler", service));
    }
  }
  // The duplicate check and the insert share one exclusive lock; otherwise two threads registering
  // the same name could both pass the check.
  std::unique_lock lock(services_lock_);
  if (services_.contains(service)) return base::Fail(base::Errorf("rpc: service already defined: {}", service));
  services_.emplace(std::string(service), std::make_shared<const Methods>(std::move(methods)));
  return base::Ok();
}

// Splits at the last dot: "Server.Echo" gives service "Server" and method "Echo". It returns a
// copy of the handler, so the caller needs no lock to use it.
base::Result<Method> ServiceTable::Find(std::string_view service_method) const {
  auto dot = service_method.rfind('.');
  if (dot == std::string_view::npos) {
    return base::Fail(base::Errorf("rpc: service/method request ill-formed: {}", service_method));
  }
  auto service = service_method.substr(0, dot);
  auto method = service_method.substr(dot + 1);
  std::shared_lock lock(services_lock_);
  auto s = services_.find(service);
  if (s == services_.end()) return base::Fail(base::Errorf("rpc: can't find service {}", service_method));
  auto m = s->second->find(method);
  if (m == s->second->end()) return base::Fail(base::Errorf("rpc: can't find method {}", service_method));
  return m->second;
}

base::Result<base::Json> ServiceTable::Call(std::string_view service_method, const base::Json& argument) const {
  auto method = Find(service_method);
  if (!method) return base::Fail(method.error());
  try {
    // No lock is held here, so a handler may itself call or register on this table without
    // deadlocking.
    return (*method)(argument);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("rpc: {}: {}", service_method, e.what()));
  } catch (...) {
    return base::Fail(base::Errorf("rpc: {}: unknown exception", service_method));
  }
}

ServiceTable& Services() {
  // Built on first use, which C++ makes thread-safe, so code running during static initialisation
  // can register too.
  static ServiceTable table;
  return table;
}

base::Status RegisterName(std::string_view name, Methods methods) {
  auto registered = Services().Register(name, std::move(methods));
  if (!registered) log::Error("rpc register name", {{"error", registered.error()}});
  return registered;
}

}  // namespace orvalis::rpc
