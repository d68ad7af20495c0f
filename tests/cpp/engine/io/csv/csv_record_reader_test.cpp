/*
 * Feeds raw bytes to CsvRecordReader through a file or a pipe and compares the records, and the
 * error text if any, with what the quoting, line-end, byte order mark and UTF-8 rules demand. The
 * table tests go through read_all, which reads a whole input from a temporary file. The others
 * drive the reader directly, to place buffer ends at chosen bytes, to deliver input in small
 * pieces, or to compare next with next_views. A loop that stops on anything but a record cannot
 * tell the end from a failure, so those tests check error() afterwards.
 */
#include "engine/io/csv/csv_record_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/temp_dir.h"

namespace tovlex::io {
namespace {

using Records = std::vector<std::vector<std::string>>;

struct ReadOutcome {
  Records records;
  std::string error;  // empty when the file ended normally
};

// Records read before a failure stay in the outcome, which lets callers check both the good
// records and the error.
ReadOutcome read_all(const std::string& bytes, char delimiter = ',') {
  TempDir dir("csv_reader_test_");
  const std::string path = dir.child("in.csv");
  {
    // The inner block closes the stream, and so flushes it, before the reader opens the path.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  CsvRecordReader reader(::open(path.c_str(), O_RDONLY), delimiter);
  ReadOutcome outcome;
  std::vector<std::string> fields;
  for (;;) {
    const CsvRecordReader::Status status = reader.next(fields);
    if (status == CsvRecordReader::Status::End) break;
    if (status == CsvRecordReader::Status::Failed) {
      outcome.error = reader.error();
      break;
    }
    outcome.records.push_back(fields);
  }
  return outcome;
}

// A quote has meaning at the start of a field and within a quoted one: "ab"c gives abc, whereas
// ab"c keeps its quote. A delimiter always separates two fields, so a line holding just a comma
// gives two empty ones, while a line with nothing on it gives no record.
TEST(CsvRecordReader, ReadsRecordsByTheQuotingAndLineRules) {
  struct Case {
    const char* what;
    std::string bytes;
    char delimiter;
    Records expected;
  };
  const Case cases[] = {
      {"plain records", "a,b,c\n1,2,3\n", ',', {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"CR, CRLF and LF all end a record", "a\rb\r\nc\nd", ',', {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"quoted delimiter and line break", "\"x,y\",\"one\ntwo\"\r\n", ',', {{"x,y", "one\ntwo"}}},
      {"doubled quote inside quotes", "\"say \"\"hi\"\"\",z\n", ',', {{"say \"hi\"", "z"}}},
      {"quote inside an unquoted field is a byte", "ab\"c,d\n", ',', {{"ab\"c", "d"}}},
      {"bytes after the closing quote join the field", "\"ab\"c,d\n", ',', {{"abc", "d"}}},
      {"empty quoted field", "\"\",x\n", ',', {{"", "x"}}},
      {"ragged records", "a,b\n1\n1,2,3\n", ',', {{"a", "b"}, {"1"}, {"1", "2", "3"}}},
      {"fields are not trimmed", " a , b \n", ',', {{" a ", " b "}}},
      {"trailing delimiter gives an empty last field", "a,\n,\n", ',', {{"a", ""}, {"", ""}}},
      {"blank lines are no records", "a\n\n\r\n\nb\n\n", ',', {{"a"}, {"b"}}},
      {"other delimiter leaves commas alone", "a;b,c\n", ';', {{"a", "b,c"}}},
      {"tab delimiter", "a\tb\n", '\t', {{"a", "b"}}},
      {"multi-byte text", "é,日本\n", ',', {{"é", "日本"}}},
      {"empty file", "", ',', {}},
  };
  for (const Case& c : cases) {
    const ReadOutcome got = read_all(c.bytes, c.delimiter);
    EXPECT_EQ(got.error, "") << c.what;
    EXPECT_EQ(got.records, c.expected) << c.what;
  }
}

TEST(CsvRecordReader, FieldsLongerThanTheBufferSurviveRefills) {
  // A quoted field with doubled quotes and line breaks that straddles several buffer refills,
  // then an unquoted one that does too.
  std::string quoted_text;
  // Five bytes per turn make 15000 bytes of text; doubling the quote in each turn makes 18000
  // bytes in the file.
  for (int i = 0; i < 3000; ++i) quoted_text += "ab\"\n,";
  std::string quoted_bytes;
  for (char ch : quoted_text) {
    quoted_bytes += ch;
    if (ch == '"') quoted_bytes += '"';
  }
  // Longer than two buffers, so it crosses a buffer end at least twice wherever it starts.
  const std::string plain(CsvRecordReader::kBufferSize * 2 + 17, 'p');
  const ReadOutcome got = read_all("\"" + quoted_bytes + "\"," + plain + "\nlast\n");
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0], (std::vector<std::string>{quoted_text, plain}));
  EXPECT_EQ(got.records[1], (std::vector<std::string>{"last"}));
}

// Fields and bytes are counted from 1, and the byte position is relative to the field: FF is the
// third byte of its line but byte 1 of field 2. The failing record is withheld as a whole, so the
// valid "x" before it is not delivered either.
TEST(CsvRecordReader, MalformedInputFailsAfterTheGoodRecords) {
  struct Case {
    const char* what;
    std::string bytes;
    Records good;
    std::string error;
  };
  const Case cases[] = {
      {"unclosed quote", "a\n\"open,b\n", {{"a"}},
       "field 1 opens a quote that is not closed before the end of the file"},
      {"invalid UTF-8 in the second field", "ok\nx,\xff\xfe\n", {{"ok"}},
       "field 2 is not valid UTF-8 (the byte FF at byte 1)"},
      {"truncated multi-byte sequence", "\xc3", {},
       "field 1 is not valid UTF-8 (the byte C3 at byte 1)"},
  };
  for (const Case& c : cases) {
    const ReadOutcome got = read_all(c.bytes);
    EXPECT_EQ(got.records, c.good) << c.what;
    EXPECT_EQ(got.error, c.error) << c.what;
  }
}

// The mark has to go before quotes are looked at. Otherwise the quote in the second case would not
// be the first byte of its field, would count as data, and "a,b" would split at its comma.
TEST(CsvRecordReader, ByteOrderMarkAtTheStartIsDropped) {
  struct Case {
    const char* what;
    std::string bytes;
    Records expected;
    std::string error;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"header after the mark", bom + "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, ""},
      {"quoted first field after the mark", bom + "\"a,b\",c\n", {{"a,b", "c"}}, ""},
      {"the mark alone", bom, {}, ""},
      {"the mark then blank lines", bom + "\r\n\n", {}, ""},
      {"a second mark is data", bom + bom + "a\n", {{bom + "a"}}, ""},
      {"a mark later in the file is data", "a\n" + bom + "b\n", {{"a"}, {bom + "b"}}, ""},
      {"two bytes of a mark are not one", "\xEF\xBB", {},
       "field 1 is not valid UTF-8 (the bytes EF BB at byte 1)"},
  };
  for (const Case& c : cases) {
    const ReadOutcome got = read_all(c.bytes);
    EXPECT_EQ(got.records, c.expected) << c.what;
    EXPECT_EQ(got.error, c.error) << c.what;
  }
}

// A pipe hands the mark over in pieces: the reader must wait for all three bytes before it
// decides.
TEST(CsvRecordReader, ByteOrderMarkSplitAcrossReadsIsDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([w = fds[1]] {
    // The last literal is split because a hex escape takes all hex digits that follow: written
    // together, the a would become part of the escape.
    for (const char* piece : {"\xEF", "\xBB", "\xBF" "a\n1\n"}) {
      // An ASSERT here would return from the lambda before the close, and the reader would wait
      // for an end of file that does not come.
      EXPECT_GT(::write(w, piece, std::strlen(piece)), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(w);
  });
  CsvRecordReader reader(fds[0], ',');
  Records records;
  std::vector<std::string> fields;
  while (reader.next(fields) == CsvRecordReader::Status::Record) records.push_back(fields);
  writer.join();
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(records, (Records{{"a"}, {"1"}}));
}

// Records that end, quote or break a line right at the end of a buffer: the reader reads on
// behind the bytes it keeps and delimits the record again. Every shift puts another byte of the
// tricky records on the last byte of the first buffer; views and copies must agree.
TEST(CsvRecordReader, RecordsAcrossTheBufferEndReadAlike) {
  // Written out, the pieces are 42 bytes without a final line end. The LF that opens the third
  // piece belongs to the CR before it, so the two end one record.
  const std::string tricky =
      "\"a\"\"b\r\nc\",d\r\n"       // doubled quote and CRLF inside quotes, CRLF after
      "\"\"\"\",\"x\"y,z\r"           // a field of one quote; bytes after a closing quote
      "\n\r\n"                       // blank lines
      "e,\"\",\"\n\"\n"                // empty quoted field, quoted line break
      "last,";                        // an empty last field at the end of the file
  const Records expected = {{std::string(1, 'p')},
                            {"a\"b\r\nc", "d"},
                            {"\"", "xy", "z"},
                            {"e", "", "\n"},
                            {"last", ""}};
  TempDir dir("csv_reader_shift_");
  const std::string path = dir.child("in.csv");
  // The first buffer holds the lead, its newline and the first shift - 1 tricky bytes. At shift 4
  // it ends between the two quotes of a doubled quote, where a closing quote cannot yet be told
  // from a doubled one; at shift 13 it ends between the CR and LF after d.
  for (std::size_t shift = 1; shift <= 24; ++shift) {
    const std::string lead(CsvRecordReader::kBufferSize - shift, 'p');
    {
      std::ofstream out(path, std::ios::binary);
      out << lead << "\n" << tricky;
    }
    Records want = expected;
    // Replaces the one-letter placeholder with the lead actually written for this shift.
    want[0][0] = lead;
    for (const bool views : {false, true}) {
      CsvRecordReader reader(::open(path.c_str(), O_RDONLY), ',');
      Records got;
      std::vector<std::string> fields;
      std::vector<std::string_view> viewed;
      for (;;) {
        const CsvRecordReader::Status st = views ? reader.next_views(viewed) : reader.next(fields);
        if (st != CsvRecordReader::Status::Record) break;
        // Views own no bytes, so the record is copied into strings before the next call, which may
        // reuse the memory behind them.
        got.push_back(views ? std::vector<std::string>(viewed.begin(), viewed.end()) : fields);
      }
      EXPECT_EQ(reader.error(), "") << "shift " << shift;
      EXPECT_EQ(got, want) << "shift " << shift << (views ? " (views)" : "");
    }
  }
}

// Reads from a pipe come in pieces of any length: a record is put together across them.
TEST(CsvRecordReader, RecordsSplitOverManyReadsFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string bytes = "id,\"te\"\"xt\"\r\n1,\"one\ntwo\"\r\n\r\n2,\"\"\n3,\"open";
  std::thread writer([w = fds[1], &bytes] {
    // The 40 bytes go out as 13 pieces of three and one of one. The fourth piece ends with the CR
    // of the first record and the fifth starts with its LF.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      EXPECT_GT(::write(w, bytes.data() + i, std::min<std::size_t>(3, bytes.size() - i)), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(w);
  });
  CsvRecordReader reader(fds[0], ',');
  Records records;
  std::vector<std::string_view> fields;
  while (reader.next_views(fields) == CsvRecordReader::Status::Record)
    records.emplace_back(fields.begin(), fields.end());
  // The thread reads bytes by reference, so it must finish before the string goes out of scope.
  writer.join();
  EXPECT_EQ(records, (Records{{"id", "te\"xt"}, {"1", "one\ntwo"}, {"2", ""}}));
  EXPECT_EQ(reader.error(), "field 2 opens a quote that is not closed before the end of the file");
}

}  // namespace
}  // namespace tovlex::io
