// The output forms of `merix dump`.
#include "records_out.h"

#include <csv.h>
#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace merix::tool {

namespace {

// For a person's eyes: control characters shown as escapes, so that one
// record stays on one line.
std::string Visible(const std::string &s) {
  std::string out;
  // The bytes are read as unsigned char: as a signed char, the bytes of a multi-byte UTF-8
  // character (0x80 and up) would be negative, pass the `< 0x20` test and come out as escapes.
  // Byte 0x1B becomes the four characters \x1b. A backslash is left single, so the result is for
  // showing, not for reading back.
  for (unsigned char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Characters a terminal shows for UTF-8 text (one per code point).
size_t Width(const std::string &s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): é is C3 A9, of which only
  // C3 counts, so its width is 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool RightAligned(ColumnType t) {
  return t == ColumnType::Integer || t == ColumnType::Real || t == ColumnType::Boolean;
}

// Streams: the widths come from the columns (the layout), not from the
// rows, so the first line appears before the second record is read. A value
// wider than its column (text with escapes) pushes the rest of its line.
class TableWriter : public RecordWriter {
 public:
  explicit TableWriter(std::FILE *out) : Out(out) {}
  void Begin(const std::vector<Column> &columns) override {
    Columns = columns;
    std::vector<std::string> head;
    for (const Column &c : columns) {
      // A column is at least as wide as its heading: a Width of 3 under the name recno gives 5.
      // Widths has to be filled before the first call of Line, which pads by it.
      Widths.push_back(std::max(c.Width, Width(c.Name)));
      head.push_back(c.Name);
    }
    Line(head);
    std::string rule;
    for (size_t i = 0; i < Columns.size(); ++i) {
      if (i > 0) rule += "  ";
      rule += std::string(Widths[i], '-');
    }
    rule += '\n';
    std::fputs(rule.c_str(), Out);
  }
  void Row(const std::vector<Cell> &cells) override {
    Texts.resize(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) Texts[i] = Visible(cells[i].Text);
    Line(Texts);
  }
  void End() override {}

 private:
  void Line(const std::vector<std::string> &values) {
    std::string line;
    // The loop runs over Columns, so `values` needs at least that many entries, in the same order.
    for (size_t i = 0; i < Columns.size(); ++i) {
      const std::string &v = values[i];
      const size_t w = Width(v);
      // Without the test, a value wider than its column would make the unsigned subtraction wrap
      // round to a huge length.
      const std::string pad(w < Widths[i] ? Widths[i] - w : 0, ' ');
      if (i > 0) line += "  ";
      const bool last = i + 1 == Columns.size();
      // In a column 5 wide, the number 42 becomes three spaces and 42, while the text ab becomes
      // ab and three spaces. Text in the last column gets no padding after it.
      if (RightAligned(Columns[i].Type))
        line += pad + v;
      else
        line += last ? v : v + pad;
    }
    line += '\n';
    std::fputs(line.c_str(), Out);
  }

  std::FILE *Out;
  std::vector<Column> Columns;
  std::vector<size_t> Widths;
  std::vector<std::string> Texts;
};

class TextWriter : public RecordWriter {
 public:
  explicit TextWriter(std::FILE *out) : Out(out) {}
  void Begin(const std::vector<Column> &columns) override {
    Columns = columns;
    for (const Column &c : columns) NameWidth = std::max(NameWidth, Width(c.Name));
  }
  void Row(const std::vector<Cell> &cells) override {
    // Columns 0 and 1 are recno and deleted.
    fmt::print(Out, "{}record {}{}\n", First ? "" : "\n", cells[0].Text,
               cells[1].Integer != 0 ? " (deleted)" : "");
    // The blank line is printed before a record, not after it, so the output does not end with
    // one.
    First = false;
    for (size_t i = 2; i < Columns.size(); ++i) {
      // The colon is joined to the name before padding, hence the + 1: with a longest name of 7,
      // `age:` is filled to 8 and the values line up.
      fmt::print(Out, "  {:<{}}  {}\n", Columns[i].Name + ":", NameWidth + 1,
                 Visible(cells[i].Text));
    }
  }
  void End() override {}

 private:
  std::FILE *Out;
  std::vector<Column> Columns;
  size_t NameWidth = 0;
  bool First = true;
};

class CsvWriter : public RecordWriter {
 public:
  explicit CsvWriter(std::FILE *out) : Out(out) {}
  void Begin(const std::vector<Column> &columns) override {
    for (size_t i = 0; i < columns.size(); ++i) Field(i, columns[i].Name);
    std::fputs("\r\n", Out);
  }
  void Row(const std::vector<Cell> &cells) override {
    for (size_t i = 0; i < cells.size(); ++i) Field(i, cells[i].Text);
    std::fputs("\r\n", Out);
  }
  void End() override {}

 private:
  // Quotes a field (libcsv's writer) only when it needs quotes.
  void Field(size_t i, const std::string &v) {
    if (i > 0) std::fputc(',', Out);
    // Spaces at either end call for quotes because libcsv's parser drops them from an unquoted
    // field. v.empty() has to be tested first, since front() and back() are undefined on an empty
    // string. A field that is not plain, such as a"b, goes out as "a""b".
    const bool plain = v.find_first_of(",\"\r\n") == std::string::npos &&
                       (v.empty() || (v.front() != ' ' && v.back() != ' '));
    if (plain)
      std::fwrite(v.data(), 1, v.size(), Out);
    else
      csv_fwrite(Out, v.data(), v.size());
  }
  std::FILE *Out;
};

std::string JsonString(const std::string &s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An array of objects, one per line; as JSON Lines (`lines`) the same
// objects alone, one per line.
class JsonWriter : public RecordWriter {
 public:
  JsonWriter(std::FILE *out, bool lines) : Out(out), Lines(lines) {}
  void Begin(const std::vector<Column> &columns) override {
    Columns = columns;
    // Keys are escaped once here, colon included, and reused by Row, which pairs them with the
    // cells by position.
    for (const Column &c : columns) Keys.push_back(JsonString(c.Name) + ":");
    if (!Lines) std::fputs("[", Out);
  }
  void Row(const std::vector<Cell> &cells) override {
    // The separator goes in front of an object because Row cannot know whether another follows. In
    // an array, the first row completes the line of the opening bracket and later ones put a comma
    // after the object before.
    std::string line = Lines ? "{" : First ? "\n{" : ",\n{";
    First = false;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += ',';
      line += Keys[i];
      switch (Columns[i].Type) {
        case ColumnType::Integer: line += cells[i].Text; break;
        case ColumnType::Boolean: line += cells[i].Integer != 0 ? "true" : "false"; break;
        case ColumnType::Real:
          // JSON has no number for nan or the infinities, so such a cell goes out as a quoted
          // string.
          if (cells[i].Null) {
            line += JsonString(cells[i].Text);
          } else {
            line += cells[i].Text;
            // A float stays a float in JSON readers: 16777216 would read as
            // an integer, and -0 as the integer 0, losing the sign.
            if (cells[i].Text.find_first_of(".e") == std::string::npos) line += ".0";
          }
          break;
        default: line += JsonString(cells[i].Text); break;
      }
    }
    line += Lines ? "}\n" : "}";
    std::fwrite(line.data(), 1, line.size(), Out);
  }
  void End() override {
    // First is still true when there were no rows, and the output is then `[]` on one line.
    if (!Lines) std::fputs(First ? "]\n" : "\n]\n", Out);
  }

 private:
  std::FILE *Out;
  bool Lines;
  std::vector<Column> Columns;
  std::vector<std::string> Keys;
  bool First = true;
};

// `s` between two `quote`s, a quote inside it doubled: an SQL string
// literal ('), or an identifier (").
std::string SqlQuoted(const std::string &s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    // O'Brien between single quotes becomes 'O''Brien'. Backslashes need nothing, being ordinary
    // characters in a standard SQL literal.
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

class SqlWriter : public RecordWriter {
 public:
  explicit SqlWriter(std::FILE *out) : Out(out) {}
  void Begin(const std::vector<Column> &columns) override {
    Columns = columns;
    // The transaction stays open until End writes COMMIT, so a dump cut short leaves no
    // half-filled table when loaded.
    fmt::print(Out, "BEGIN;\n{};\n", SqlCreateTable(columns));
  }
  void Row(const std::vector<Cell> &cells) override {
    // No column names are listed, so the cells must come in the order of the columns given to
    // Begin.
    std::string line = "INSERT INTO \"records\" VALUES (";
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += ',';
      // Tested before the type: the text of a float that is not finite would otherwise land in the
      // statement as a bare word.
      if (cells[i].Null) {
        line += "NULL";
        continue;
      }
      switch (Columns[i].Type) {
        case ColumnType::Integer:
        case ColumnType::Boolean:
        case ColumnType::Real: line += cells[i].Text; break;
        default: line += SqlQuoted(cells[i].Text, '\''); break;
      }
    }
    line += ");\n";
    std::fwrite(line.data(), 1, line.size(), Out);
  }
  void End() override { std::fputs("COMMIT;\n", Out); }

 private:
  std::FILE *Out;
  std::vector<Column> Columns;
};

}  // namespace

// Names match exactly, case included. On an unknown name *out keeps its value.
bool ParseOutputFormat(const std::string &name, OutputFormat *out) {
  if (name == "table")
    *out = OutputFormat::Table;
  else if (name == "text")
    *out = OutputFormat::Text;
  else if (name == "csv")
    *out = OutputFormat::Csv;
  else if (name == "json")
    *out = OutputFormat::Json;
  else if (name == "jsonl")
    *out = OutputFormat::JsonLines;
  else if (name == "sql")
    *out = OutputFormat::Sql;
  else
    return false;
  return true;
}

std::unique_ptr<RecordWriter> MakeWriter(OutputFormat format, std::FILE *out) {
  switch (format) {
    case OutputFormat::Table: return std::make_unique<TableWriter>(out);
    case OutputFormat::Text: return std::make_unique<TextWriter>(out);
    case OutputFormat::Csv: return std::make_unique<CsvWriter>(out);
    case OutputFormat::Json: return std::make_unique<JsonWriter>(out, false);
    case OutputFormat::JsonLines: return std::make_unique<JsonWriter>(out, true);
    case OutputFormat::Sql: return std::make_unique<SqlWriter>(out);
  }
  // Reached only with a value outside the enum, as the switch covers each enumerator.
  return nullptr;
}

std::string SqlName(const std::string &name) { return SqlQuoted(name, '"'); }

namespace {

const char *SqlType(const Column &c) {
  switch (c.Type) {
    // A u32 can reach 4,294,967,295, beyond the 2,147,483,647 that PostgreSQL's INTEGER holds.
    case ColumnType::Integer: return c.Wide ? "BIGINT" : "INTEGER";
    case ColumnType::Boolean: return "INTEGER";
    case ColumnType::Real: return "REAL";
    default: return "TEXT";
  }
}

}  // namespace

std::string SqlCreateTable(const std::vector<Column> &columns) {
  std::string sql = "CREATE TABLE \"records\" (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += SqlName(columns[i].Name);
    sql += ' ';
    sql += SqlType(columns[i]);
    // Columns with a Field of 0 or more get no constraint, even one named recno, and so accept the
    // NULL that SqlWriter writes for a float that is not finite. The others give `"recno" INTEGER
    // PRIMARY KEY` and `"deleted" INTEGER NOT NULL`.
    if (columns[i].Field < 0) sql += columns[i].Name == "recno" ? " PRIMARY KEY" : " NOT NULL";
  }
  return sql + ")";
}

}  // namespace merix::tool
