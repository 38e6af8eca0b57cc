#include "Field25519.h"

#include <cstring>

namespace field25519 {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;
constexpr uint64_t LIMB_MASK = (uint64_t(1) << 51) - 1;

// ---- Conversions between 51-bit limbs and four 64-bit little-endian words ----

using Words = uint64_t[4];

Fe fromWords(const Words w) {
  return {{w[0] & LIMB_MASK, ((w[0] >> 51) | (w[1] << 13)) & LIMB_MASK,
           ((w[1] >> 38) | (w[2] << 26)) & LIMB_MASK, ((w[2] >> 25) | (w[3] << 39)) & LIMB_MASK,
           (w[3] >> 12) & LIMB_MASK}};
}

void carry(Fe& h) {
  for (int i = 0; i < 4; i++) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= LIMB_MASK;
  }
  h.v[0] += 19 * (h.v[4] >> 51);
  h.v[4] &= LIMB_MASK;
}

// The value reduced into [0, p), as words.
void toCanonicalWords(Words w, Fe h) {
  carry(h);
  carry(h);
  carry(h);
  // Now h < 2^255; h - p = h + 19 - 2^255 is the answer when h + 19 reaches 2^255.
  Fe t = h;
  t.v[0] += 19;
  for (int i = 0; i < 4; i++) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= LIMB_MASK;
  }
  const uint64_t take_t = 0 - (t.v[4] >> 51);
  t.v[4] &= LIMB_MASK;
  for (int i = 0; i < 5; i++) h.v[i] = (t.v[i] & take_t) | (h.v[i] & ~take_t);
  w[0] = h.v[0] | (h.v[1] << 51);
  w[1] = (h.v[1] >> 13) | (h.v[2] << 38);
  w[2] = (h.v[2] >> 26) | (h.v[3] << 25);
  w[3] = (h.v[3] >> 39) | (h.v[4] << 12);
}

Fe carryWide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe r;
  r1 += (uint64_t)(r0 >> 51);
  r.v[0] = (uint64_t)r0 & LIMB_MASK;
  r2 += (uint64_t)(r1 >> 51);
  r.v[1] = (uint64_t)r1 & LIMB_MASK;
  r3 += (uint64_t)(r2 >> 51);
  r.v[2] = (uint64_t)r2 & LIMB_MASK;
  r4 += (uint64_t)(r3 >> 51);
  r.v[3] = (uint64_t)r3 & LIMB_MASK;
  r.v[4] = (uint64_t)r4 & LIMB_MASK;
  r.v[0] += 19 * (uint64_t)(r4 >> 51);
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= LIMB_MASK;
  return r;
}

// ---- Inversion by Bernstein-Yang divsteps, variable time ----
//
// An extended GCD of (p, z) in batches of 62 divsteps: each batch works on the low 64 bits of f and g
// only and yields a 2x2 matrix, which is then applied to the full f, g and to the Bezout coefficients
// d, e (kept modulo p, with f = d·z and g = e·z mod p throughout). When g reaches 0, f = ±1 and ±d is
// 1/z. Around ten batches instead of the 254 squarings of z^(p-2). The number of steps depends on z,
// so this must only see public values (a peer's public key), never a secret.

constexpr uint64_t M62 = UINT64_MAX >> 2;

// Value = sum of v[i]·2^(62·i). Between operations every limb but the top one, which carries the sign,
// is in [0, 2^62); only the constant p below is written with a negative low limb.
struct Signed62 {
  int64_t v[5];
};

// p = -19 + 2^7·2^248: two non-zero limbs, which updateDE() makes use of.
constexpr int64_t P0 = -19, P4 = 128;
constexpr Signed62 P = {{P0, 0, 0, 0, P4}};

constexpr uint64_t inverseMod2To64(uint64_t a) {
  uint64_t x = a;                              // right to 3 bits for odd a
  for (int i = 0; i < 5; i++) x *= 2 - a * x;  // each Newton step doubles the right bits
  return x;
}
constexpr uint64_t P_INV62 = inverseMod2To64(uint64_t(P0)) & M62;
static_assert(((uint64_t(P0) * P_INV62) & M62) == 1, "P_INV62 must be 1/p mod 2^62");

// [f', g'] = [[u, v], [q, r]]·[f, g] / 2^62.
struct Transition {
  int64_t u, v, q, r;
};

// 62 divsteps on the low bits of f (odd) and g; returns the new eta (= -delta).
int64_t divsteps62(int64_t eta, uint64_t f0, uint64_t g0, Transition& t) {
  uint64_t u = 1, v = 0, q = 0, r = 1;
  uint64_t f = f0, g = g0;
  int i = 62;
  for (;;) {
    // Trailing zeros of g are divsteps that only halve g; the sentinel bit stops the count at i.
    int zeros = __builtin_ctzll(g | (UINT64_MAX << i));
    g >>= zeros;
    u <<= zeros;
    v <<= zeros;
    eta -= zeros;
    i -= zeros;
    if (i == 0) break;
    // f and g are odd here. When eta < 0, continue with g, -f and a positive eta.
    const bool swapped = eta < 0;
    if (swapped) {
      eta = -eta;
      uint64_t tmp = f;
      f = g;
      g = 0 - tmp;
      tmp = u;
      u = q;
      q = 0 - tmp;
      tmp = v;
      v = r;
      r = 0 - tmp;
    }
    // Add the multiple w·f to g that clears its lowest bits: no more than eta + 1 of them (eta would
    // change sign in between), nor than the steps left; 6 bits at a time after a swap, where eta tends
    // to be larger, else 4 with a cheaper formula.
    const int limit = int(eta) + 1 > i ? i : int(eta) + 1;
    uint64_t w;
    if (swapped) {
      const uint64_t m = (UINT64_MAX >> (64 - limit)) & 63;
      w = (f * g * (f * f - 2)) & m;  // -g/f mod 2^6
    } else {
      const uint64_t m = (UINT64_MAX >> (64 - limit)) & 15;
      w = f + (((f + 1) & 4) << 1);  // 1/f mod 2^4
      w = (0 - w * g) & m;
    }
    g += f * w;
    q += u * w;
    r += v * w;
  }
  t = {int64_t(u), int64_t(v), int64_t(q), int64_t(r)};
  return eta;
}

// [d, e] = t·[d, e] / 2^62 mod p, adding the multiples of p that make the division exact and keep
// both in (-2p, p).
void updateDE(Signed62& d, Signed62& e, const Transition& t) {
  const int64_t u = t.u, v = t.v, q = t.q, r = t.r;
  const int64_t sd = d.v[4] >> 63, se = e.v[4] >> 63;
  int64_t md = (u & sd) + (v & se);
  int64_t me = (q & sd) + (r & se);
  i128 cd = (i128)u * d.v[0] + (i128)v * e.v[0];
  i128 ce = (i128)q * d.v[0] + (i128)r * e.v[0];
  md -= int64_t((P_INV62 * uint64_t(cd) + uint64_t(md)) & M62);
  me -= int64_t((P_INV62 * uint64_t(ce) + uint64_t(me)) & M62);
  cd += (i128)P0 * md;
  ce += (i128)P0 * me;
  cd >>= 62;  // the low 62 bits are zero now
  ce >>= 62;
  for (int i = 1; i < 4; i++) {  // limbs 1 to 3 of p are zero
    cd += (i128)u * d.v[i] + (i128)v * e.v[i];
    ce += (i128)q * d.v[i] + (i128)r * e.v[i];
    d.v[i - 1] = int64_t(uint64_t(cd) & M62);
    e.v[i - 1] = int64_t(uint64_t(ce) & M62);
    cd >>= 62;
    ce >>= 62;
  }
  cd += (i128)u * d.v[4] + (i128)v * e.v[4] + (i128)P4 * md;
  ce += (i128)q * d.v[4] + (i128)r * e.v[4] + (i128)P4 * me;
  d.v[3] = int64_t(uint64_t(cd) & M62);
  e.v[3] = int64_t(uint64_t(ce) & M62);
  d.v[4] = int64_t(cd >> 62);
  e.v[4] = int64_t(ce >> 62);
}

// [f, g] = t·[f, g] / 2^62 over their lowest len limbs (exact division).
void updateFG(int len, Signed62& f, Signed62& g, const Transition& t) {
  const int64_t u = t.u, v = t.v, q = t.q, r = t.r;
  i128 cf = (i128)u * f.v[0] + (i128)v * g.v[0];
  i128 cg = (i128)q * f.v[0] + (i128)r * g.v[0];
  cf >>= 62;
  cg >>= 62;
  for (int i = 1; i < len; i++) {
    cf += (i128)u * f.v[i] + (i128)v * g.v[i];
    cg += (i128)q * f.v[i] + (i128)r * g.v[i];
    f.v[i - 1] = int64_t(uint64_t(cf) & M62);
    g.v[i - 1] = int64_t(uint64_t(cg) & M62);
    cf >>= 62;
    cg >>= 62;
  }
  f.v[len - 1] = int64_t(cf);
  g.v[len - 1] = int64_t(cg);
}

bool isZero(const Signed62& a, int len) {
  int64_t any = 0;
  for (int i = 0; i < len; i++) any |= a.v[i];
  return any == 0;
}

void propagate(Signed62& a) {
  for (int i = 0; i < 4; i++) {
    a.v[i + 1] += a.v[i] >> 62;
    a.v[i] &= int64_t(M62);
  }
}

void addP(Signed62& a) {
  a.v[0] += P0;
  a.v[4] += P4;
}

// d in (-2p, p) to ±d in [0, p), negated when sign < 0.
void normalize(Signed62& d, int64_t sign) {
  if (d.v[4] < 0) addP(d);
  if (sign < 0)
    for (int64_t& limb : d.v) limb = -limb;
  propagate(d);
  if (d.v[4] < 0) addP(d);
  propagate(d);
}

Signed62 toSigned62(const Words w) {
  return {{int64_t(w[0] & M62), int64_t(((w[0] >> 62) | (w[1] << 2)) & M62),
           int64_t(((w[1] >> 60) | (w[2] << 4)) & M62), int64_t(((w[2] >> 58) | (w[3] << 6)) & M62),
           int64_t(w[3] >> 56)}};
}

// a must be normalised: in [0, 2^256), every limb in [0, 2^62).
void fromSigned62(Words w, const Signed62& a) {
  uint64_t v[5];
  for (int i = 0; i < 5; i++) v[i] = uint64_t(a.v[i]);
  w[0] = v[0] | (v[1] << 62);
  w[1] = (v[1] >> 2) | (v[2] << 60);
  w[2] = (v[2] >> 4) | (v[3] << 58);
  w[3] = (v[3] >> 6) | (v[4] << 56);
}

}  // namespace

Fe fromBytes(const uint8_t* s) {
  Words w;
  memcpy(w, s, 32);  // little-endian host
  return fromWords(w);
}

void toBytes(uint8_t* s, const Fe& h) {
  Words w;
  toCanonicalWords(w, h);
  memcpy(s, w, 32);  // little-endian host
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; i++) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

Fe sub(const Fe& a, const Fe& b) {
  // Adds 2p first so that no limb goes negative (both operands are carried, limbs < 2^52).
  static constexpr uint64_t TWO_P[5] = {0xFFFFFFFFFFFDAull, 0xFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFEull,
                                        0xFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFEull};
  Fe r;
  for (int i = 0; i < 5; i++) r.v[i] = a.v[i] + TWO_P[i] - b.v[i];
  carry(r);
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  const uint64_t* x = a.v;
  const uint64_t* y = b.v;
  uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  return carryWide(
      (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1,
      (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2,
      (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3,
      (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4,
      (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0]);
}

Fe invertPublic(const Fe& z) {
  Words w;
  toCanonicalWords(w, z);
  Signed62 d = {{0, 0, 0, 0, 0}}, e = {{1, 0, 0, 0, 0}};
  Signed62 f = P, g = toSigned62(w);
  int len = 5;
  int64_t eta = -1;
  for (;;) {
    Transition t;
    eta = divsteps62(eta, uint64_t(f.v[0]), uint64_t(g.v[0]), t);
    updateDE(d, e, t);
    updateFG(len, f, g, t);
    if (g.v[0] == 0 && isZero(g, len)) break;
    // Once the top limbs of f and g are both 0 or -1, fold them into the limb below and work on
    // one limb fewer.
    const int64_t fn = f.v[len - 1], gn = g.v[len - 1];
    if (len > 1 && (fn ^ (fn >> 63)) == 0 && (gn ^ (gn >> 63)) == 0) {
      f.v[len - 2] = int64_t(uint64_t(f.v[len - 2]) | (uint64_t(fn) << 62));
      g.v[len - 2] = int64_t(uint64_t(g.v[len - 2]) | (uint64_t(gn) << 62));
      --len;
    }
  }
  // g = 0, so f = ±gcd(p, z) = ±1 for z != 0 (and d stayed 0 for z = 0).
  normalize(d, f.v[len - 1]);
  fromSigned62(w, d);
  return fromWords(w);
}

}  // namespace field25519
