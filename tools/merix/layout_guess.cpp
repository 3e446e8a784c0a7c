// merix layout guess: proposes a layout for the bytes the key segments do
// not cover, from what sampled records hold there: runs of text, numbers,
// and bytes that never change. Prints the layout (the form --layout takes)
// on stdout and, on stderr, that it is a guess and why each field is what
// it is. Reads the files read-only.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "format.h"
#include "layout.h"
#include "reader.h"
#include "records.h"

namespace merix::tool {

namespace {

struct GuessOptions {
  std::string Db, Index;
  bool Json = false;
  int32_t Sample = 4096;
};

// A field proposed, and why.
struct Guess {
  Field F;
  std::string Why;
};

// What the sampled records hold, byte by byte.
class Samples {
 public:
  Samples(std::vector<std::vector<uint8_t>> images, int32_t bytes)
      : Images(std::move(images)), Bytes(bytes) {}
  size_t Count() const { return Images.size(); }
  uint8_t At(size_t r, int32_t p) const { return Images[r][static_cast<size_t>(p)]; }

  bool Constant(int32_t p) const {
    return std::all_of(Images.begin(), Images.end(), [&](const auto &im) {
      return im[static_cast<size_t>(p)] == Images[0][static_cast<size_t>(p)];
    });
  }
  static bool Printable(uint8_t c) { return c >= 0x20 && c != 0x7F; }
  // Every record has a NUL or a character here.
  bool Textish(int32_t p) const {
    return std::all_of(Images.begin(), Images.end(), [&](const auto &im) {
      const uint8_t c = im[static_cast<size_t>(p)];
      return c == 0 || Printable(c);
    });
  }
  // The share of records for which `test(record)` holds.
  template <class Test>
  double Share(Test test) const {
    size_t n = 0;
    for (size_t r = 0; r < Images.size(); ++r) n += test(r) ? 1 : 0;
    return Images.empty() ? 0 : static_cast<double>(n) / static_cast<double>(Images.size());
  }
  // Text starts at p: most records have two characters there.
  bool TextStart(int32_t p, int32_t end) const {
    if (p + 1 >= end) return false;
    return Share([&](size_t r) { return Printable(At(r, p)) && Printable(At(r, p + 1)); }) >= 0.5;
  }
  // A new string starts at p inside a text run: most records end the one
  // before with a NUL and have a character here.
  bool NewString(int32_t p) const {
    return Share([&](size_t r) { return At(r, p - 1) == 0 && Printable(At(r, p)); }) >= 0.5;
  }
  int32_t RecordBytes() const { return Bytes; }

  // The field's values as little-endian integers.
  uint32_t U32(size_t r, int32_t p) const {
    return static_cast<uint32_t>(At(r, p)) | static_cast<uint32_t>(At(r, p + 1)) << 8 |
           static_cast<uint32_t>(At(r, p + 2)) << 16 | static_cast<uint32_t>(At(r, p + 3)) << 24;
  }

 private:
  std::vector<std::vector<uint8_t>> Images;
  int32_t Bytes;
};

std::string Hex(uint8_t c) { return fmt::format("0x{:02x}", c); }

// A float of an ordinary size with a short mantissa, as a program stores
// amounts and ratios people typed (31000.5, 0.25): an integer's bits read as
// a float are tiny or huge, or use every mantissa bit.
bool PlainFloat(uint32_t bits) {
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  if (!std::isfinite(f)) return false;
  const float a = std::fabs(f);
  if (a == 0) return true;
  return a >= 1e-6f && a <= 1e9f && (bits & 0xFu) == 0;
}

// One way to read the bytes at an offset, and how likely it is.
struct Reading {
  FieldKind Kind;
  int32_t Length;
  double Score;  // per record byte covered, summed over the field's bytes
  std::string Why;
};

// The readings of the bytes at p (before b) worth weighing.
std::vector<Reading> ReadingsAt(const Samples &s, int32_t p, int32_t b) {
  std::vector<Reading> out;
  const auto varies = [&](int32_t n) {
    for (int32_t q = p; q < p + n; ++q)
      if (!s.Constant(q)) return true;
    return false;
  };
  const auto all = [&](auto test) { return s.Share(test) == 1.0; };
  if (p + 4 <= b && varies(4)) {
    if (all([&](size_t r) { return PlainFloat(s.U32(r, p)); }))
      out.push_back({FieldKind::F32, 4, 4.0,
                     "4 varying bytes that read as floats of ordinary size with short mantissas "
                     "in every sampled record"});
    const bool small = all([&](size_t r) {
      const auto v = static_cast<int32_t>(s.U32(r, p));
      return v > -(1 << 24) && v < (1 << 24);
    });
    out.push_back({FieldKind::I32, 4, small ? 3.6 : 2.0,
                   small ? "4 varying bytes, a little-endian integer within 2^24 in every sampled "
                           "record"
                         : "4 varying bytes, read as a little-endian integer"});
  }
  if (p + 2 <= b && varies(2)) {
    const bool small = all([&](size_t r) {
      const auto v = static_cast<int16_t>(s.At(r, p) | s.At(r, p + 1) << 8);
      return v > -(1 << 14) && v < (1 << 14);
    });
    out.push_back({FieldKind::I16, 2, small ? 1.9 : 1.2,
                   small ? "2 varying bytes, a little-endian integer within 2^14 in every sampled "
                           "record"
                         : "2 varying bytes, read as a little-endian integer"});
  }
  if (s.Constant(p))
    out.push_back({FieldKind::Bytes, 1, 0.8, "pad"});
  else
    out.push_back({FieldKind::Bytes, 1, 0.3, "bytes"});
  return out;
}

// Numbers and padding for bytes [a, b): the tiling of readings with the
// highest score (each byte counted once), then the bytes left as padding
// (never changing) or as raw bytes, a run each.
void GuessNumbers(const Samples &s, int32_t a, int32_t b, std::vector<Guess> *out) {
  const size_t n = static_cast<size_t>(b - a);
  std::vector<double> best(n + 1, 0);
  std::vector<Reading> pick(n);
  for (int32_t p = b - 1; p >= a; --p) {
    const size_t i = static_cast<size_t>(p - a);
    best[i] = -1;
    for (Reading &r : ReadingsAt(s, p, b)) {
      const double total = r.Score + best[i + static_cast<size_t>(r.Length)];
      if (total > best[i]) {
        best[i] = total;
        pick[i] = std::move(r);
      }
    }
  }
  for (int32_t p = a; p < b;) {
    const Reading r = pick[static_cast<size_t>(p - a)];
    if (r.Kind != FieldKind::Bytes) {
      const char *stem = r.Kind == FieldKind::F32 ? "real_" : "int_";
      out->push_back({{stem + std::to_string(p), r.Kind, p, r.Length}, r.Why});
      p += r.Length;
      continue;
    }
    // A run of single bytes of the same kind.
    int32_t e = p + 1;
    while (e < b && pick[static_cast<size_t>(e - a)].Kind == FieldKind::Bytes &&
           pick[static_cast<size_t>(e - a)].Why == r.Why)
      ++e;
    if (r.Why == "pad") {
      const uint8_t v = s.At(0, p);
      bool same = true;
      for (int32_t q = p; q < e; ++q) same = same && s.At(0, q) == v;
      out->push_back({{"pad_" + std::to_string(p), FieldKind::Bytes, p, e - p},
                      same ? fmt::format("the same byte {} in every sampled record", Hex(v))
                           : "the same bytes in every sampled record"});
    } else {
      out->push_back({{"bytes_" + std::to_string(p), FieldKind::Bytes, p, e - p},
                      "varying bytes that read as no number"});
    }
    p = e;
  }
}

// Text starts at p: not the same in every record, a NUL or a character in
// every record at p and p + 1, and two characters in most; past the start
// of a run, only where most records end what is before with a NUL (bytes of
// numbers are often characters too).
bool TextHere(const Samples &s, int32_t a, int32_t p, int32_t b) {
  return p + 1 < b && !s.Constant(p) && s.Textish(p) && s.Textish(p + 1) && s.TextStart(p, b) &&
         (p == a || s.NewString(p));
}

// The guesses for bytes [a, b), none of them covered by a known field.
void GuessRun(const Samples &s, int32_t a, int32_t b, std::vector<Guess> *out) {
  int32_t p = a;
  while (p < b) {
    if (TextHere(s, a, p, b)) {
      // Characters, then NULs, in every record, up to where a new string
      // starts.
      int32_t e = p + 1;
      while (e < b && s.Textish(e) && !s.NewString(e)) ++e;
      const double nul = s.Share([&](size_t r) {
        for (int32_t q = p; q < e; ++q)
          if (s.At(r, q) == 0) return true;
        return false;
      });
      out->push_back({{"text_" + std::to_string(p), FieldKind::Str, p, e - p},
                      fmt::format("characters in every sampled record, then NULs in {:.0f} % of "
                                  "them",
                                  nul * 100)});
      p = e;
      continue;
    }
    int32_t q = p + 1;
    while (q < b && !TextHere(s, a, q, b)) ++q;
    GuessNumbers(s, p, q, out);
    p = q;
  }
}

int RunGuess(const GuessOptions &o) {
  const std::string me = "merix layout guess";
  PairReader r;
  std::string error;
  if (!OpenPair(me, o.Db, o.Index, &r, &error)) return CouldNotRun(me, "{}", error);
  Layout known;
  if (!ChooseLayout(RecordOptions(), &r, r.RecordBytes(), &known, &error))
    return CouldNotRun(me, "{}", error);
  // Live records spread over the file.
  const int32_t slots = r.WholeSlots();
  const int32_t step = std::max<int32_t>(1, slots / std::max<int32_t>(1, o.Sample));
  std::vector<std::vector<uint8_t>> images;
  std::vector<uint8_t> slot;
  for (int32_t n = 1; n <= slots && static_cast<int32_t>(images.size()) < o.Sample; n += step) {
    if (r.ReadRecord(n, &slot) != Status::Ok) break;
    if (slot[0] == format::kDeletedByte) continue;
    images.emplace_back(slot.begin() + format::kMarkBytes, slot.end());
  }
  if (images.empty()) return CouldNotRun(me, "{}: no live record to guess from", o.Db);
  const Samples s(std::move(images), r.RecordBytes());

  std::vector<Guess> guesses;
  for (const Field &f : known.Fields()) guesses.push_back({f, "a key segment of the index file"});
  std::vector<bool> covered(static_cast<size_t>(r.RecordBytes()), false);
  for (const Field &f : known.Fields())
    for (int32_t i = f.Offset; i < f.Offset + f.Length; ++i) covered[static_cast<size_t>(i)] = true;
  for (int32_t p = 0; p < r.RecordBytes();) {
    if (covered[static_cast<size_t>(p)]) {
      ++p;
      continue;
    }
    int32_t e = p;
    while (e < r.RecordBytes() && !covered[static_cast<size_t>(e)]) ++e;
    GuessRun(s, p, e, &guesses);
    p = e;
  }
  std::stable_sort(guesses.begin(), guesses.end(),
                   [](const Guess &a, const Guess &b) { return a.F.Offset < b.F.Offset; });
  std::vector<Field> fields;
  for (Guess &g : guesses) {
    // A made-up name never takes a key's.
    const std::string base = g.F.Name;
    for (int k = 2; std::any_of(fields.begin(), fields.end(),
                                [&](const Field &f) { return f.Name == g.F.Name; });
         ++k)
      g.F.Name = base + "_" + std::to_string(k);
    fields.push_back(g.F);
  }
  Layout layout;
  if (!Layout::FromFields(fields, r.RecordBytes(), &layout, &error))
    return CouldNotRun(me, "{}", error);
  const std::string text = layout.Text(&error);
  if (text.empty() && !o.Json) return CouldNotRun(me, "{} (--json)", error);

  if (o.Json) {
    // A layout file --layout takes ("fields"), with the guess's notes beside.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(layout.Json());
    nlohmann::ordered_json why = nlohmann::ordered_json::array();
    for (const Guess &g : guesses) why.push_back({{"name", g.F.Name}, {"why", g.Why}});
    nlohmann::ordered_json out = {{"guess", true}, {"sampled_records", s.Count()}};
    out["fields"] = doc["fields"];
    out["why"] = why;
    fmt::print("{}\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    fmt::print("{}\n", text);
  }
  fmt::print(stderr,
             "{}: a GUESS from {} of {} ({} bytes each); check it with `merix dump {} --layout "
             "...` before relying on it:\n",
             me, Counted(static_cast<int64_t>(s.Count()), "live record"), Counted(slots, "slot"),
             r.RecordBytes(), o.Db);
  for (const Guess &g : guesses)
    fmt::print(stderr, "  {:<14} {:<5} {:>5}+{:<5} {}\n", g.F.Name, FieldKindName(g.F.Kind),
               g.F.Offset, g.F.Length, g.Why);
  return 0;
}

}  // namespace

void AddLayout(CLI::App &app, int *status) {
  auto *layout = app.add_subcommand("layout", "propose a record layout from the bytes (guess)");
  layout->require_subcommand(1);
  auto o = std::make_shared<GuessOptions>();
  auto *cmd = layout->add_subcommand(
      "guess", "propose a layout: the key segments, then text, numbers and padding from the bytes");
  cmd->add_option("DB", o->Db, "the database file")->required();
  cmd->add_option("--index", o->Index, "its index file: its key segments are taken as they are");
  cmd->add_flag("--json", o->Json,
                "a JSON layout file (with \"guess\": true and each field's reason)");
  cmd->add_option("--sample", o->Sample, "live records to look at, spread over the file")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  cmd->footer(
      "The layout goes to stdout in the form --layout takes, the reasons to stderr. It is a\n"
      "guess: text runs are characters then NULs in every sampled record; elsewhere the bytes\n"
      "are read as the likeliest run of i16, i32 and f32 (floats of ordinary size with short\n"
      "mantissas, integers of moderate size), and bytes that never change are padding.\n"
      "Reads both files read-only.\n"
      "Examples:\n"
      "  merix layout guess people.db --index people.idx\n"
      "  merix dump people.db --layout \"$(merix layout guess people.db)\" --format csv");
  cmd->callback([o, status] { *status = RunGuess(*o); });
}

}  // namespace merix::tool
