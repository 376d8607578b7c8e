#include "files/fparse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files_env.h"

namespace {

// One call of the tokenizer and what it must give back.
struct Step {
  char op;           // 'T' GetNextToken, 'L' GetLn, 'I' GetNextInt, 'G' GetNextLong
  int room;          // for T and L
  int ret;
  const char* text;  // expected buffer for T and L
  long long value;   // expected value for I and G (unchanged sentinel when ret is -1)
};

struct TokenCase {
  const char* name;
  std::string input;
  std::vector<Step> steps;
  std::string console;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

const long long kSentinel = 4321;

Step T(const char* text, int room = 40) { return {'T', room, 0, text, 0}; }
Step L(const char* text, int room = 40) { return {'L', room, 0, text, 0}; }
Step I(long long v) { return {'I', 0, 0, "", v}; }
Step G(long long v) { return {'G', 0, 0, "", v}; }
Step TEnd(int room = 40) { return {'T', room, -1, "", 0}; }
Step LEnd() { return {'L', 40, -1, "", 0}; }
Step IEnd() { return {'I', 0, -1, "", kSentinel}; }
Step GEnd() { return {'G', 0, -1, "", kSentinel}; }

const std::string kNoTokens = "\n   \t\n; a comment\n# another one\n\"Hello there\n\n\"second\n";
const std::string kNoTokensShown = "Hello there\nsecond\n";

std::vector<TokenCase> Cases() {
  return {
      {"OnlyCommentsAndMessagesToken", kNoTokens, {TEnd(), TEnd()}, kNoTokensShown},
      {"OnlyCommentsAndMessagesInt", kNoTokens, {IEnd()}, kNoTokensShown},
      {"OnlyCommentsAndMessagesLong", kNoTokens, {GEnd()}, kNoTokensShown},
      {"OnlyCommentsAndMessagesLines",
       kNoTokens,
       {L(""), L(""), L(""), L(""), L(""), L(""), L(""), LEnd()},
       kNoTokensShown},
      {"CommentRightAfterWord", "abc;def\nghi", {T("abc"), T("ghi"), TEnd()}, ""},
      {"QuoteInsideCommentShowsNothing", "# a \"b\nabc", {T("abc"), TEnd()}, ""},
      {"CommentAtEndWithoutLineEnd", "abc ;x", {T("abc"), TEnd()}, ""},
      {"MessageShowsClosingQuote", "\"Hello\"\nnext", {T("next"), TEnd()}, "Hello\"\n"},
      {"MessageAtEndOfFileGetsLineEnd", "a \"bye", {T("a"), TEnd()}, "bye\n"},
      {"MessageBetweenTokens", "a \"msg ; not a comment\nb", {T("a"), T("b")}, "msg ; not a comment\n"},
      {"LineDropsMessageQuotes", "word \"Hello\"\nnext", {T("word"), L(""), T("next")}, "Hello\n"},
      {"SeparatorsIncludePunctuationAndHighBytes",
       "a_b.c,d\xe9"
       "e\x80"
       "f",
       {T("a"), T("b"), T("c"), T("d"), T("e"), T("f"), TEnd()},
       ""},
      {"SignsOnlyBeforeDigits", "a-b + 5 --5 5-3 +x", {T("a"), T("b"), T("5"), T("-5"), T("5"), T("-3"), T("x"), TEnd()}, ""},
      {"CutWordContinuesAsNextToken", "Voiceover", {T("Voiceov", 7), T("er", 7), TEnd(7)}, ""},
      {"ExactRoomWordEndsCleanly", "Voiceov next", {T("Voiceov", 7), T("next", 7)}, ""},
      {"RoomOneSignAndDigit", "-5", {T("-", 1), T("5", 1), TEnd(1)}, ""},
      {"RoomZeroReadsNothing", "abc", {T("", 0), T("abc")}, ""},
      {"IntSkipsWords", "x 5", {I(5), IEnd()}, ""},
      {"IntIgnoresTail", "12abc 3", {I(12), I(3)}, ""},
      {"IntSigns", "-5 - 5 +7", {I(-5), I(5), I(7), IEnd()}, ""},
      {"IntCutTo16Bits", "1234567", {I(static_cast<std::int16_t>(57920)), I(7), IEnd()}, ""},
      {"IntWrapsAt16Bits", "65535 32768 -32768", {I(-1), I(-32768), I(-32768)}, ""},
      {"IntSkipsMessageAndComment", "delay ; 99\n \"see\n 42", {I(42)}, "see\n"},
      {"LongValues", "d 100000 -2147483648 4294967295", {G(100000), G(INT32_MIN), G(-1), GEnd()}, ""},
      {"LongCutAtElevenDigits", "123456789012", {G(static_cast<std::int32_t>(3755744309u)), G(2), GEnd()}, ""},
      {"LineStopsAtComment", "Soft - clip ; note\nnext", {L("Soft - clip"), T("next")}, ""},
      {"LineAfterTokenEndingItsLine", "abc\ndef\n", {T("abc"), L(""), L("def"), LEnd()}, ""},
      {"LineDropsLeadingPunctuation", "  -- +x y\n", {L("x y")}, ""},
      {"LineTrimsBlanksTabsAndCarriageReturn", "ab \t \nc d\r\n", {L("ab"), L("c d")}, ""},
      {"LineCutDropsRestOfLine", "abcdefgh rest\nnext", {L("abc", 3), L("next")}, ""},
      {"LineExactRoomThenLineEnd", "abc\nnext", {L("abc", 3), L("next")}, ""},
      {"LineRoomZeroSkipsLine", "abc def\nnext", {L("", 0), T("next")}, ""},
      {"LineShowsMessageAfterText", "name \"shown here\" more\nnext", {L("name"), T("next")}, "shown here more\n"},
      {"LineShowsMessageAfterComment", "name ; c \"x\"y\nz", {L("name"), T("z")}, "xy\n"},
      {"LineShowsMessageBeyondRoom", "abcdef\"hi\n", {L("ab", 2)}, "hi\n"},
      {"LineMessageAtEndOfFile", "\"bye", {L(""), LEnd()}, "bye\n"},
      {"LineLastLineWithoutLineEnd", "tail", {L("tail"), LEnd()}, ""},
      {"LineOfBlanksAtEndOfFile", "   ", {LEnd()}, ""},
  };
}

class Tokenizer : public testing::TestWithParam<TokenCase> {};

TEST_P(Tokenizer, GivesTokensAndShowsMessages) {
  const TokenCase& c = GetParam();
  TextStream stream(c.input);
  std::string console = ConsoleOf([&] {
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i << " op " << s.op);
      char buf[64];
      std::memset(buf, 'Z', sizeof buf);
      std::int16_t v16 = kSentinel;
      std::int32_t v32 = kSentinel;
      switch (s.op) {
        case 'T':
          EXPECT_EQ(GetNextToken(stream.get(), buf, s.room), s.ret);
          EXPECT_STREQ(buf, s.text);
          EXPECT_EQ(buf[s.room + 1], 'Z') << "wrote past the room";
          break;
        case 'L':
          EXPECT_EQ(GetLn(stream.get(), buf, s.room), s.ret);
          EXPECT_STREQ(buf, s.text);
          EXPECT_EQ(buf[s.room + 1], 'Z') << "wrote past the room";
          break;
        case 'I':
          EXPECT_EQ(GetNextInt(stream.get(), &v16), s.ret);
          EXPECT_EQ(v16, s.value);
          break;
        case 'G':
          EXPECT_EQ(GetNextLong(stream.get(), &v32), s.ret);
          EXPECT_EQ(v32, s.value);
          break;
      }
    }
  });
  EXPECT_EQ(console, c.console);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tokenizer, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST(TokenNumber, ReadsLeadingSignAndDigits) {
  EXPECT_EQ(TokenNumber("12abc"), 12);
  EXPECT_EQ(TokenNumber("-3"), -3);
  EXPECT_EQ(TokenNumber("+300"), 300);
  EXPECT_EQ(TokenNumber("70000"), 70000);
}

}  // namespace
