/*
 * Issues ticks from a clock and turns a tick into a short text identifier. New applies the options
 * in order, derives the bit count from the width they leave, and builds a four-round permutation
 * of that size. Generate works on the clock, the pace and lastTick, which mu guards across
 * threads. Format touches none of those: it permutes the low bits of a tick, writes them in base
 * 36, pads and groups them.
 */
#include "runuid/runuid.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/core.h>

namespace orvalis::runuid {

namespace {

using namespace std::chrono;

// Fixed round constants of the permutation; changing them changes every
// identifier formatted afterwards (existing ones stay unique).
constexpr std::uint64_t kRoundKeys[6] = {0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                                         0xD6E8FEB86659FD93ULL, 0xFF51AFD7ED558CCDULL, 0xC4CEB9FE1A85EC53ULL};
constexpr std::uint64_t kMultiplier = 0x9E3779B1ULL;
constexpr std::uint64_t kIncrement = 0x7F4A7C15ULL;
constexpr unsigned kRotateOffset = 3;
constexpr unsigned kFinalShift = 7;

// A clock set back by more than this many ticks is not waited out: ticks
// then continue from the last one handed out, which keeps them unique.
constexpr std::int64_t kMaxWaitTicks = 1000;

// A shift by 64 would be undefined for a 64-bit value, hence the separate case. Mask(0) is 0,
// which the empty right half of k = 1 relies on.
std::uint64_t Mask(unsigned bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }

std::uint64_t simpleFbits(std::uint64_t v, unsigned in, unsigned out, int i) {
  std::uint64_t t = (v ^ kRoundKeys[i % 6]) & Mask(in);
  t = (t * kMultiplier + kIncrement) & Mask(out);
  // With out = 0 the modulo would divide by zero, and a single bit has nothing to rotate. For out
  // = 4 and i = 0, r is 3 and 0011 becomes 1001.
  if (out > 1) {
    unsigned r = (static_cast<unsigned>(i) + kRotateOffset) % out;
    if (r != 0) t = ((t << r) | (t >> (out - r))) & Mask(out);
  }
  return (t ^ (t >> kFinalShift)) & Mask(out);
}

class feistel : public Obfuscator {
 public:
  // The left half takes the extra bit of an odd k: 41 splits into 21 and 20.
  feistel(unsigned k, int rounds) : k_(k), rounds_(rounds), lBits_(k - k / 2), rBits_(k / 2), mask_(Mask(k)) {}

  std::uint64_t Obfuscate(std::uint64_t x) const override {
    x &= mask_;
    std::uint64_t p = x & Mask(lBits_);
    std::uint64_t q = (x >> lBits_) & Mask(rBits_);
    for (int i = 0; i < rounds_; ++i) {
      bool even = i % 2 == 0;
      unsigned in = even ? rBits_ : lBits_;
      unsigned out = even ? lBits_ : rBits_;
      // p and q swap widths every round, so `out` is the current width of p and `in` that of q.
      std::uint64_t n = (p ^ simpleFbits(q, in, out, i)) & Mask(out);
      p = q;
      q = n;
    }
    // An odd number of rounds leaves p with the right half's width, so q has to be packed above
    // rBits_ instead of lBits_.
    return rounds_ % 2 == 0 ? (p | (q << lBits_)) : (p | (q << rBits_));
  }

  std::uint64_t Deobfuscate(std::uint64_t y) const override {
    y &= mask_;
    // After the last round P has the width the last round read, Q the one it wrote.
    bool last_even = (rounds_ - 1) % 2 == 0;
    unsigned p_bits = last_even ? rBits_ : lBits_;
    unsigned q_bits = last_even ? lBits_ : rBits_;
    std::uint64_t p = y & Mask(p_bits);
    std::uint64_t q = (y >> p_bits) & Mask(q_bits);
    for (int i = rounds_ - 1; i >= 0; --i) {
      bool even = i % 2 == 0;
      unsigned in = even ? rBits_ : lBits_;
      unsigned out = even ? lBits_ : rBits_;
      // Round i turned (P_old, Q_old) into (Q_old, P_old ^ F(Q_old)).
      std::uint64_t q_old = p;
      std::uint64_t p_old = (q ^ simpleFbits(q_old, in, out, i)) & Mask(out);
      p = p_old;
      q = q_old;
    }
    return p | (q << lBits_);
  }

  unsigned DomainBits() const override { return k_; }

 private:
  unsigned k_;
  int rounds_;
  unsigned lBits_;
  unsigned rBits_;
  std::uint64_t mask_;
};

std::int64_t UnixMillis(base::Time t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

}  // namespace

base::Result<std::unique_ptr<Obfuscator>> NewFeistel(unsigned k, int rounds) {
  if (k < 1 || k > 63) return base::Fail(fmt::format("feistel: k out of range: {}", k));
  if (rounds < 2) return base::Fail("feistel: rounds must be >= 2");
  return std::unique_ptr<Obfuscator>(new feistel(k, rounds));
}

Option WithEpoch(base::Time epoch) {
  return [epoch](Generator& g) {
    g.epochMS = UnixMillis(epoch);
    return base::Ok();
  };
}

Option WithPace(base::Duration pace) {
  return [pace](Generator& g) -> base::Status {
    // A pace below a millisecond is accepted here; Generate counts it as one millisecond per tick.
    if (pace < base::Duration(1)) return base::Fail("pace must be > 0");
    g.pace = pace;
    return base::Ok();
  };
}

Option WithWidth(int width) {
  return [width](Generator& g) -> base::Status {
    if (width < 1) return base::Fail("width must be >= 1");
    g.width = width;
    return base::Ok();
  };
}

// Only the address is kept, so the clock must outlive the generator.
Option WithClock(base::Clock& clock) {
  return [&clock](Generator& g) {
    g.clock = &clock;
    return base::Ok();
  };
}

base::Result<std::unique_ptr<Generator>> Generator::New(std::initializer_list<Option> options) {
  std::unique_ptr<Generator> g(new Generator());
  g->epochMS = UnixMillis(sys_days(year{2025} / 1 / 1));
  for (const auto& option : options) {
    if (auto applied = option(*g); !applied) return base::Fail(applied.error());
  }
  // A base-36 digit carries log2(36), about 5.17 bits. Width 8 gives floor(41.36) = 41 bits, and
  // 2^41 is below 36^8, so the text never outgrows the width.
  g->bits = static_cast<unsigned>(std::floor(g->width * 5.16992500144));
  if (g->bits == 0) g->bits = 1;
  // Widths beyond 12 characters would need more than 63 bits.
  if (g->bits > 63) g->bits = 63;
  auto ob = NewFeistel(g->bits, 4);
  if (!ob) return base::Fail(ob.error());
  g->ob = std::move(*ob);
  return g;
}

std::int64_t Generator::Generate() {
  base::Duration unit = pace < base::Duration(1) ? base::Duration(milliseconds(1)) : pace;
  std::int64_t d = std::max<std::int64_t>(1, duration_cast<milliseconds>(unit).count());
  for (;;) {
    base::Time now = clock->Now();
    std::int64_t tick = (UnixMillis(now) - epochMS) / d;
    base::Duration wait = unit;
    {
      // Comparing and updating lastTick under one lock keeps two threads from returning the same
      // tick. The lock is dropped before the sleep.
      std::lock_guard lock(mu);
      if (tick > lastTick) {
        lastTick = tick;
        return tick;
      }
      // With lastTick 5000, a reading of 3999 returns 5001 at once, while 4000 still waits.
      if (lastTick - tick > kMaxWaitTicks) return ++lastTick;
      // Sleep only until the tick after the last one begins, at most a pace.
      base::Time next = base::Time(std::chrono::milliseconds(epochMS + (lastTick + 1) * d));
      wait = std::clamp<base::Duration>(next - now, base::Duration(std::chrono::microseconds(20)), unit);
    }
    // The clock is read afresh after the sleep, since another thread may have taken the awaited
    // tick.
    std::this_thread::sleep_for(wait);
  }
}

std::string Generator::Format(std::int64_t raw) const {
  std::uint64_t v = ob->Obfuscate(static_cast<std::uint64_t>(raw) & Mask(bits));
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text;
  // Digits come out lowest first, so each goes in front; the do loop makes zero print as "0".
  do {
    text.insert(text.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
  if (text.size() < 5) return text;
  std::string out;
  // Groups are counted from the left, after padding: ten characters split 4-4-2.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += text[i];
  }
  return out;
}

}  // namespace orvalis::runuid
