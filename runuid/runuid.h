#pragma once
// Run identifiers: "k3x9-02mf". A tick is the number of milliseconds since a
// fixed epoch, strictly increasing within a process; Format scrambles its low
// bits through a reversible Feistel permutation (consecutive runs do not get
// neighbouring identifiers) and writes them in base 36.
//
// Generate may be called from any thread; Format only reads fixed fields.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvalis::runuid {

// A reversible permutation of the values of DomainBits() bits.
class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  virtual std::uint64_t Deobfuscate(std::uint64_t y) const = 0;
  virtual unsigned DomainBits() const = 0;
  virtual std::uint64_t Obfuscate(std::uint64_t x) const = 0;
};

// k in 1..63, rounds >= 2.
base::Result<std::unique_ptr<Obfuscator>> NewFeistel(unsigned k, int rounds);

class Generator;
using Option = std::function<base::Status(Generator&)>;

Option WithEpoch(base::Time epoch);
Option WithPace(base::Duration pace);
Option WithWidth(int width);
// The clock ticks are read from (the system clock unless a test sets one).
Option WithClock(base::Clock& clock);

class Generator {
 public:
  static base::Result<std::unique_ptr<Generator>> New(std::initializer_list<Option> options = {});

  // The next tick; a second call within one tick waits for the next one.
  std::int64_t Generate();
  std::string Format(std::int64_t raw) const;

 private:
  friend Option WithEpoch(base::Time);
  friend Option WithPace(base::Duration);
  friend Option WithWidth(int);
  friend Option WithClock(base::Clock&);
  Generator() = default;

  std::int64_t epochMS = 0;
  base::Duration pace{1000000};
  unsigned bits = 0;
  int width = 8;
  std::unique_ptr<Obfuscator> ob;
  base::Clock* clock = &base::SystemClock();
  std::mutex mu;
  std::int64_t lastTick = 0;
};

}  // namespace orvalis::runuid
