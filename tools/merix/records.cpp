// Opening a pair for the record commands, choosing layout and encoding, and
// turning records into cells.
#include "records.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "field_text.h"

namespace merix::tool {

// The option writes straight into o->Layout, so `o` must still exist when the command line is
// parsed. A string left empty is how ChooseLayout knows that --layout was not given.
void AddLayoutOption(CLI::App *cmd, RecordOptions *o) {
  cmd->add_option("--layout", o->Layout,
                  "fields of the record: name:type:offset[:length],... (types i16 i32 u32 char "
                  "str f32 bytes) or a JSON layout file; default: the key segments of the "
                  "index file");
}

void AddEncodingOptions(CLI::App *cmd, RecordOptions *o) {
  cmd->add_option("--encoding", o->Encoding,
                  "encoding of the text fields in the file (any name iconv knows)")
      ->capture_default_str();
  cmd->add_option("--decode-errors", o->DecodeErrors,
                  "bytes that are not text in that encoding: strict (fail), replace (U+FFFD), "
                  "escape (\\xNN, and \\\\ for a backslash; import reads them back)")
      ->check(CLI::IsMember({"strict", "replace", "escape"}))
      ->capture_default_str();
}

// Only a failed Open makes this return false. The two notes below go to stderr, and the command
// goes on with the pair as it stands.
bool OpenPair(const std::string &command, const std::string &db, const std::string &idx,
              PairReader *reader, std::string *error) {
  if (reader->Open(db, idx, error) != Status::Ok) return false;
  if (reader->JournalPresent()) {
    fmt::print(stderr,
               "{}: {}: an interrupted purge left its journal beside it; `merix recover {}` "
               "completes it (reading the files as they are now)\n",
               command, db, db);
  }
  // The slots counted from the file's length win over the header's count: with 90 in the header
  // and 100 whole slots, 100 records are read.
  if (reader->CountDisagrees()) {
    fmt::print(stderr,
               "{}: {}: the header counts {} records but the file holds {} whole slots; "
               "reading the {} slots (`merix repair --count {}` writes the count)\n",
               command, db, reader->NumberOfRecs(), reader->WholeSlots(), reader->WholeSlots(), db);
  }
  return true;
}

bool ChooseLayout(const RecordOptions &o, const PairReader *reader, int32_t recordBytes,
                  Layout *layout, std::string *error) {
  // A given layout settles the matter alone: neither the index file nor the text encoding is
  // looked at on this path.
  if (!o.Layout.empty()) return Layout::Load(o.Layout, recordBytes, layout, error);
  std::vector<Segment> segments;
  // `reader` may be null. Then, as without an index file, no segments are gathered and
  // FromSegments gets an empty list.
  if (reader != nullptr && reader->HasIndex()) {
    TextCodec codec;
    if (!OpenCodec(o, &codec, error)) return false;
    for (int i = 0; i < format::kIndexCount; ++i) {
      for (Segment &s : reader->Segments(i)) {
        s.Name = codec.DecodeName(s.Name);
        segments.push_back(std::move(s));
      }
    }
  }
  *layout = Layout::FromSegments(segments, recordBytes);
  return true;
}

// Reads at most two nodes per list and the record behind each, so the cost does not grow with the
// database. It returns at the first sign found, and an empty result proves no match.
std::string ForeignIndexNote(const PairReader &reader) {
  if (!reader.HasIndex() || !reader.RecordSizeValid()) return std::string();
  const std::string head =
      reader.IndexPath() + ": does not look like the index file of " + reader.DbPath() + " (";
  const std::string tail = "); `merix check` gives the full verdict";
  const int64_t nodes = format::NodeCapacity(reader.IndexBytes());
  const int64_t slots = reader.WholeSlots();
  // A record has at most one node in each list. With the five lists, 10 whole slots allow 50
  // nodes, and a 51st is reported.
  if (nodes > static_cast<int64_t>(format::kIndexCount) * slots)
    return head + Counted(nodes, "node") + " but " + reader.DbPath() + " holds " +
           Counted(slots, "record") + ", at most " +
           std::to_string(static_cast<int64_t>(format::kIndexCount) * slots) + " nodes" + tail;
  // The ends of every list: the node must point at a record of this
  // database and hold the key that record builds.
  std::vector<uint8_t> node(format::kNodeBytes), slot;
  RecordView rec;
  for (int i = 0; i < format::kIndexCount; ++i) {
    for (const size_t at : {format::ListFirstAt(i), format::ListLastAt(i)}) {
      const int32_t off = format::GetI32(reader.IndexHeader() + at);
      // An offset of 0 is an end that is not set, as in an empty list. An offset where no node can
      // start is passed over too, as it does not show whose index this is.
      if (off == 0 || !format::IsNodeStart(off, reader.IndexBytes())) continue;
      // A node that cannot be read in full is skipped: a failed read says nothing about which
      // database the index belongs to.
      size_t got = 0;
      if (reader.ReadIndexBytes(off, node.data(), node.size(), &got) != Status::Ok ||
          got != node.size())
        continue;
      const int32_t db = format::GetI32(node.data() + format::kNodeDBOffsetOffset);
      const std::string which = std::string(at == format::ListFirstAt(i) ? "first" : "last") +
                                " node of list " + std::to_string(i) + ", at " +
                                std::to_string(off) + ",";
      if (!ReadRecordAt(reader, db, &slot, &rec))
        return head + "the " + which + " points at offset " + std::to_string(db) + ", where " +
               reader.DbPath() + " has no record" + tail;
      // The key is built afresh from the record's image and compared whole with the one stored in
      // the node. `rec` points into `slot`, so it must be used before the next turn of the loop
      // reads another record there.
      if (reader.BuildKey(i, rec.Image) != format::NodeKey(node.data()))
        return head + "the " + which + " holds a key other than the one record " +
               std::to_string(rec.Number) + " builds" + tail;
    }
  }
  return std::string();
}

// Turns the policy's word into the enum before the codec is opened, so a wrong word is reported by
// its option name even when the options were not filled by the command line's own check.
bool OpenCodec(const RecordOptions &o, TextCodec *codec, std::string *error) {
  DecodeErrors policy = DecodeErrors::Strict;
  if (!ParseDecodeErrors(o.DecodeErrors, &policy)) {
    *error = "--decode-errors takes strict, replace or escape, not \"" + o.DecodeErrors + "\"";
    return false;
  }
  return codec->Open(o.Encoding, policy, error);
}

bool ReadRecordAt(const PairReader &reader, int32_t dbOffset, std::vector<uint8_t> *slot,
                  RecordView *view) {
  // A slot is the mark followed by the image, so the step from one record to the next is
  // kMarkBytes more than the record's size.
  const int64_t slotBytes = static_cast<int64_t>(reader.RecordBytes()) + format::kMarkBytes;
  const int64_t at = format::RecordAt(dbOffset, slotBytes);
  // Records are numbered from 1, which leaves 0 free to mean that no slot starts at this offset.
  if (at == 0) return false;
  // Below INT32_MAX: the offset is an int32_t.
  const auto number = static_cast<int32_t>(at);
  if (reader.ReadRecord(number, slot) != Status::Ok) return false;  // beyond the whole slots
  view->Number = number;
  view->Offset = dbOffset;
  view->Deleted = (*slot)[0] == format::kDeletedByte;
  // Both pointers lead into the caller's vector: they hold only until it is resized, refilled or
  // destroyed.
  view->Mark = slot->data();
  view->Image = slot->data() + format::kMarkBytes;
  return true;
}

namespace {

// The column type of a layout field.
ColumnType TypeOf(FieldKind kind) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a kind is added. The return after the switch takes values outside the enum.
  switch (kind) {
    case FieldKind::I16:
    case FieldKind::I32:
    case FieldKind::U32: return ColumnType::Integer;
    case FieldKind::F32: return ColumnType::Real;
    case FieldKind::Char:
    case FieldKind::Str: return ColumnType::Text;
    case FieldKind::Bytes: return ColumnType::Hex;
  }
  return ColumnType::Hex;
}

// The characters the widest value of a field of `f` takes.
size_t WidthOf(const Field &f) {
  switch (f.Kind) {
    case FieldKind::I16: return 6;   // -32768
    case FieldKind::I32: return 11;  // -2147483648
    case FieldKind::U32: return 10;  // 4294967295
    case FieldKind::F32: return 15;  // -1.17549435e-38
    case FieldKind::Char: return 1;
    case FieldKind::Str: return static_cast<size_t>(f.Length);
    // Two hex digits per byte: a field of 4 bytes takes 8 characters.
    case FieldKind::Bytes: return 2 * static_cast<size_t>(f.Length);
  }
  return 0;
}

}  // namespace

// Layout and codec are kept as references, so both must outlive this object. The order in which
// columns are pushed here is the order of the cells that Make fills.
RecordCells::RecordCells(const Layout &layout, const TextCodec &codec, bool withImage,
                         int32_t records)
    : Layout_(layout), Codec_(codec) {
  // The width is the number of digits in the largest record number: 1234 gives 4. The default of 0
  // is raised to 1.
  Columns_.push_back(
      {"recno", ColumnType::Integer, -1, false, std::to_string(std::max(records, 1)).size()});
  Columns_.push_back({"deleted", ColumnType::Boolean, -1, false, 1});
  for (size_t i = 0; i < layout.Fields().size(); ++i) {
    const Field &f = layout.Fields()[i];
    Columns_.push_back(
        {f.Name, TypeOf(f.Kind), static_cast<int>(i), f.Kind == FieldKind::U32, WidthOf(f)});
  }
  // Without fields the image is all there is to show.
  if (withImage || layout.Empty())
    Columns_.push_back({"image", ColumnType::Hex, -1, false,
                        2 * static_cast<size_t>(std::max(layout.RecordBytes(), 0))});
}

// `cells` may be passed again for the next record, which reuses its strings. On failure the cells
// before the bad field are already overwritten, so the row must not be used.
bool RecordCells::Make(int32_t number, bool deleted, const uint8_t *image, std::vector<Cell> *cells,
                       std::string *error) const {
  cells->resize(Columns_.size());
  for (size_t c = 0; c < Columns_.size(); ++c) {
    const Column &col = Columns_[c];
    Cell &cell = (*cells)[c];
    cell.Null = false;
    // The three columns without a layout field are told apart by type alone: Integer is recno,
    // Boolean is deleted, and what remains is the image. Another such column of one of these types
    // would need a further mark.
    if (col.Field < 0) {
      if (col.Type == ColumnType::Integer) {
        cell.Integer = number;
        cell.Text = std::to_string(number);
      } else if (col.Type == ColumnType::Boolean) {
        cell.Integer = deleted ? 1 : 0;
        cell.Text = deleted ? "1" : "0";
      } else {
        cell.Text = ToHex(image, static_cast<size_t>(Layout_.RecordBytes()));
      }
      continue;
    }
    const Field &f = Layout_.Fields()[static_cast<size_t>(col.Field)];
    const FieldValue v = Layout_.Decode(static_cast<size_t>(col.Field), image);
    if (!FieldText(f.Kind, v, Codec_, &cell.Text, error)) {
      *error = fmt::format("record {}, field \"{}\": {}", number, f.Name, *error);
      return false;
    }
    // The number itself, for SQLite; SQL holds no float that is not finite.
    cell.Integer = v.Integer;
    cell.Real = v.Real;
    // Only Real columns can become null. Text keeps what FieldText gave, so a NaN still has a
    // printed form beside its Null flag.
    cell.Null = col.Type == ColumnType::Real && !std::isfinite(v.Real);
  }
  return true;
}

// Without a successful Commit, leaving the scope drops the temporary file, so an early return in a
// command needs no cleanup of its own.
OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Open(const std::string &given, const std::vector<std::string> &inputs,
                      std::string *error) {
  // Out is still stdout and Temp stays empty, which Commit and Abandon read as nothing to rename,
  // close or remove.
  if (given.empty()) return true;
  // A symbolic link stays one: the file it leads to is replaced.
  std::string path = given;
  struct stat st;
  if (::lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char *real = ::realpath(given.c_str(), nullptr);
    if (real != nullptr) {
      path = real;
      std::free(real);
    }
  }
  mode_t mode = 0;
  bool existed = false;
  if (::stat(path.c_str(), &st) == 0) {
    existed = true;
    // A device or a pipe is written as it is (nothing is left behind there
    // either way); a file is replaced by renaming, never a directory or a
    // file this command reads.
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      Out = std::fopen(path.c_str(), "wb");
      if (Out == nullptr) {
        Out = stdout;
        *error = path + ": cannot be written (" + std::strerror(errno) + ")";
        return false;
      }
      Path = path;
      Direct = true;
      return true;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = path + ": exists and is not a regular file; choose another name";
      return false;
    }
    // Device and inode are compared, not names, so `./a.db`, a hard link or a symbolic link to an
    // input is recognised as well. Empty names, such as an index that was not given, are skipped.
    for (const std::string &in : inputs) {
      struct stat is;
      if (!in.empty() && ::stat(in.c_str(), &is) == 0 && is.st_dev == st.st_dev &&
          is.st_ino == st.st_ino) {
        *error = path + ": is " + in + ", which this command reads; choose another name";
        return false;
      }
    }
    // Drops the file type and keeps the permission bits: 0100640 becomes 0640.
    mode = st.st_mode & 07777;
  } else {
    // The mask can only be read by setting it, so the second call puts it back. A mask of 022
    // gives a new file the mode 0644, as an ordinary create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // The temporary file lies in the target's own directory because rename cannot cross file
  // systems. mkstemp writes the name it chose into `pattern`.
  std::string pattern = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    *error = path + ": cannot create a file beside it (" + std::strerror(errno) + ")";
    return false;
  }
  ::fchmod(fd, mode);  // mkstemp makes the file private
  if (existed && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Only the owner's own files, or root, keep another owner: the new file is ours.
  }
  Out = ::fdopen(fd, "wb");
  if (Out == nullptr) {
    ::close(fd);
    ::unlink(pattern.c_str());
    Out = stdout;
    *error = path + ": cannot be written (" + std::strerror(errno) + ")";
    return false;
  }
  // Set only once the stream is open: a Temp that is not empty means that Out is a file to be
  // closed and then renamed or removed.
  Path = path;
  Temp = pattern;
  return true;
}

bool OutputFile::Commit(std::string *error) {
  // The flush brings out errors in bytes still buffered, and ferror those of earlier writes, which
  // callers therefore need not check one by one. Standard output passes through this test too.
  if (std::fflush(Out) != 0 || std::ferror(Out)) {
    *error = (Path.empty() ? std::string("the output") : Path) + ": cannot be written (" +
             std::strerror(errno) + ")";
    Abandon();
    return false;
  }
  if (Direct) {
    const bool closed = std::fclose(Out) == 0;
    Out = stdout;
    Direct = false;
    if (!closed) *error = Path + ": cannot be written (" + std::strerror(errno) + ")";
    return closed;
  }
  // Standard output has been flushed above and stays open.
  if (Temp.empty()) return true;
  // The sync comes before the close, which takes the descriptor away, and before the rename.
  // Otherwise a crash could leave the target's name on a file whose data never reached the disk.
  const bool synced = ::fsync(::fileno(Out)) == 0;
  const bool closed = std::fclose(Out) == 0;
  Out = stdout;
  // The rename is tried only when sync and close both succeeded, so until then the old target is
  // untouched.
  if (!synced || !closed || std::rename(Temp.c_str(), Path.c_str()) != 0) {
    *error = Path + ": cannot be written (" + std::strerror(errno) + ")";
    ::unlink(Temp.c_str());
    Temp.clear();
    return false;
  }
  // With Temp empty, the destructor's Abandon finds nothing to remove.
  Temp.clear();
  return true;
}

// May be called repeatedly and after Commit: Direct and Temp are reset as each is dealt with, so
// no stream is closed twice.
void OutputFile::Abandon() {
  if (Direct) {
    // Closing still sends what is buffered, and bytes already given to a device or pipe cannot be
    // taken back.
    std::fclose(Out);
    Out = stdout;
    Direct = false;
  }
  if (Temp.empty()) return;
  std::fclose(Out);
  Out = stdout;
  ::unlink(Temp.c_str());
  Temp.clear();
}

}  // namespace merix::tool
