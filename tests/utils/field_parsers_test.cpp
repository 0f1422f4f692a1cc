// Field conversions (std::stoi / std::stod semantics with a fast path),
// coordinate lists and id lists.
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What a conversion did: a value (compared bit for bit) or an exception.
struct Outcome {
  std::string kind;  // "value", "invalid_argument", "out_of_range"
  std::uint64_t bits = 0;
  // The exception's what() text. It takes part in the comparison, so toInt and toReal must throw
  // with the same text as the standard functions, which in libstdc++ is the bare function name.
  std::string what;
  // Comparing bits rather than doubles tells -0.0 from 0.0 and lets a NaN equal an identical NaN.
  bool operator==(const Outcome&) const = default;
};

// Used by the failure messages. For an integer outcome read the hexadecimal part, since the number
// in parentheses reinterprets the same bits as a double.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.kind;
  if (o.kind == "value") {
    os << " bits=" << std::hex << o.bits << std::dec << " (" << std::bit_cast<double>(o.bits)
       << ")";
  } else {
    os << " \"" << o.what << "\"";
  }
  return os;
}

std::uint64_t bitsOf(double v) { return std::bit_cast<std::uint64_t>(v); }
// Widening through int64_t extends the sign, so -1 becomes sixty-four one bits and equal ints give
// equal patterns.
std::uint64_t bitsOf(int v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// The return type of f selects the bitsOf overload. Exceptions other than these two are not caught
// and fail the test that called.
template <class F>
Outcome outcome(F f) {
  try {
    return {"value", bitsOf(f()), ""};
  } catch (const std::invalid_argument& e) {
    return {"invalid_argument", 0, e.what()};
  } catch (const std::out_of_range& e) {
    return {"out_of_range", 0, e.what()};
  }
}

Outcome intOutcome(const std::string& s) {
  return outcome([&] { return toInt(s); });
}
Outcome stoiOutcome(const std::string& s) {
  return outcome([&] { return std::stoi(s); });
}
Outcome realOutcome(const std::string& s) {
  return outcome([&] { return toReal(s); });
}
Outcome stodOutcome(const std::string& s) {
  return outcome([&] { return std::stod(s); });
}

std::string digits(std::mt19937_64& rng, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
  return s;
}

// A random number-like text: mostly plain decimals of every length (the fast
// path), mixed with what only the full conversion handles.
std::string randomNumberText(std::mt19937_64& rng) {
  // Gives 0 to n - 1 and uses one draw of the generator. Adding or removing a call therefore
  // changes every later text made from the same seed.
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::string s;
  if (pick(20) == 0) s += " \t"[pick(2)];
  // One text in eight gets a minus and one in twenty-four a plus.
  switch (pick(8)) {
    case 0:
      s += '-';
      break;
    case 1:
      if (pick(3) == 0) s += '+';
      break;
    default:
      break;
  }
  // Of twenty draws, 0 leaves the integer part empty, 1 makes it 290 to 309 digits long, 2 and 3
  // make 0 to 24 digits, and the rest 1 to 8. The long ones reach the size where a double
  // overflows, at about 1.8e308.
  const unsigned int_kind = pick(20);
  std::size_t int_len = int_kind == 0   ? 0
                        : int_kind == 1 ? 290 + pick(20)
                        : int_kind < 4  ? pick(25)
                                        : pick(8) + 1;
  // Leading zeros lengthen the text without changing its value, so a parser cannot judge magnitude
  // by digit count alone.
  if (pick(10) == 0) s += std::string(pick(5) + 1, '0');
  s += digits(rng, int_len);
  if (pick(3) != 0) {
    s += '.';
    // Same scheme as for the integer part: 0 leaves a bare dot, 1 gives 290 to 409 digits, 2 to 4
    // give 0 to 39, and the rest 1 to 10.
    const unsigned frac_kind = pick(20);
    std::size_t frac_len = frac_kind == 0   ? 0
                           : frac_kind == 1 ? 290 + pick(120)
                           : frac_kind < 5  ? pick(40)
                                            : pick(10) + 1;
    s += digits(rng, frac_len);
  }
  // Exponents run to 399 with either sign, far enough for both overflow and underflow.
  if (pick(15) == 0) {
    s += "eE"[pick(2)];
    if (pick(2)) s += "+-"[pick(2)];
    s += std::to_string(pick(400));
  }
  if (pick(12) == 0) {
    // Some tails are plain junk after the number, others such as "e+" or ".5" look like its
    // continuation, so the place where conversion stops is tested too.
    static const char* const tails[] = {"abc", "e",  "x",  ".",  ".5", ",1",
                                        "]",   " 3", "e+", "p1", "\r"};
    s += tails[pick(sizeof tails / sizeof *tails)];
  }
  return s;
}

}  // namespace

// Conversion skips blanks, takes a sign and decimal digits and ignores what follows, so "1e5" is 1
// and "0x1A" is 0. Each text is checked against a written result and against std::stoi itself,
// which also confirms the table.
TEST(FieldParsers, IntegerConversionIsStoi) {
  // A 9 and 399 zeros, 400 digits in all. Its counterpart in the table, 400 zeros before 42, is
  // just as long but must give 42.
  const std::string big400 = std::string(1, '9') + std::string(399, '0');
  struct Case {
    std::string text;
    Outcome expected;
  };
  const Outcome invalid{"invalid_argument", 0, "stoi"};
  const Outcome range{"out_of_range", 0, "stoi"};
  // The smallest int is written -2147483647 - 1 in these tables because the literal 2147483648
  // does not fit an int.
  auto v = [](int x) { return Outcome{"value", bitsOf(x), ""}; };
  const Case cases[] = {
      {"12.7", v(12)},
      {"5abc", v(5)},
      {" 7", v(7)},
      {"\t\n 8", v(8)},
      {"+5", v(5)},
      {"-0", v(0)},
      {"0x1A", v(0)},
      {"1e5", v(1)},
      {"1.", v(1)},
      {"-.5", invalid},
      {".5", invalid},
      {"inf", invalid},
      {"nan", invalid},
      {"", invalid},
      {"-", invalid},
      {"+", invalid},
      {"+-5", invalid},
      {"- 5", invalid},
      {"abc", invalid},
      {"\xD9\xA3", invalid},
      {"2147483647", v(2147483647)},
      {"-2147483648", v(-2147483647 - 1)},
      {"2147483648", range},
      {"-2147483649", range},
      {"99999999999", range},
      {big400, range},
      {"-" + big400, range},
      {std::string(400, '0') + "42", v(42)},
      {"0042,7", v(42)},
      {"3]", v(3)},
      {"7\r", v(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(intOutcome(c.text), c.expected);
    EXPECT_EQ(intOutcome(c.text), stoiOutcome(c.text));
  }
}

TEST(FieldParsers, RealConversionIsStod) {
  // Chosen around rounding and range limits. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and rounds to the even ...992; the tiny fraction appended in the next entry tips it
  // to ...994. The last two entries lie on either side of half the smallest subnormal.
  const std::string tricky[] = {
      "12.7",
      "5abc",
      " 7",
      "\t-7.5",
      "+5",
      "-0",
      "-0.0",
      "0x1A",
      "-0x1A",
      "0x1p3",
      "0x",
      "1e5",
      "1E-5",
      "1.",
      "-.5",
      ".5",
      "inf",
      "-inf",
      "INF",
      "infinity",
      "nan",
      "-nan",
      "nan(123)",
      "1e-310",
      "4.9e-324",
      "2.2250738585072014e-308",
      "1e400",
      "-1e400",
      "1e-400",
      "1.5e",
      "1e+",
      "1.5.3",
      "1,5",
      "  -3.25xyz",
      "0000.5000",
      "0.1",
      "0.30000000000000004",
      "",
      "-",
      "+",
      ".",
      "abc",
      "e5",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "9007199254740993",
      "9007199254740993.0000000000000000001",
      std::string(300, '9'),
      std::string(301, '9'),
      std::string(309, '9'),
      std::string(310, '9'),
      "1" + std::string(399, '0'),
      "-1" + std::string(399, '0'),
      "0." + std::string(299, '0') + "1",
      "0." + std::string(300, '0') + "1",
      "0." + std::string(399, '0') + "1",
      "0." + std::string(400, '3'),
      std::string(300, '1') + "." + std::string(300, '1'),
      std::string(300, '0'),
      "2.4703282292062327e-324",
      "2.4703282292062328e-324",
  };
  for (const std::string& s : tricky) {
    SCOPED_TRACE(std::string("text \"") + s + "\"");
    // No results are written out here: std::stod decides each case, including how underflow is
    // treated.
    EXPECT_EQ(realOutcome(s), stodOutcome(s));
  }
  EXPECT_EQ(toReal("12.7"), 12.7);
  EXPECT_EQ(toReal("0x1A"), 26.0);
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(toReal("-0")));
  EXPECT_EQ(realOutcome("1e400"), (Outcome{"out_of_range", 0, "stod"}));
  EXPECT_EQ(realOutcome("x"), (Outcome{"invalid_argument", 0, "stod"}));
}

// The fast path must give the very bits and exceptions of std::stod / std::stoi.
TEST(FieldParsers, FastPathMatchesTheStandardConversionsOnRandomText) {
  // The fixed seed yields the same texts on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240917);
  for (int i = 0; i < 300000; ++i) {
    const std::string s = randomNumberText(rng);
    const Outcome got = realOutcome(s);
    const Outcome want = stodOutcome(s);
    if (got != want) {
      ADD_FAILURE() << "toReal(\"" << s << "\"): " << got << ", std::stod: " << want;
      // Stops at the first mismatch, since one text is enough to reproduce it and thousands would
      // flood the log.
      break;
    }
    const Outcome got_int = intOutcome(s);
    const Outcome want_int = stoiOutcome(s);
    if (got_int != want_int) {
      ADD_FAILURE() << "toInt(\"" << s << "\"): " << got_int << ", std::stoi: " << want_int;
      break;
    }
  }
  // Integers around the 32-bit limits.
  for (int i = 0; i < 200000; ++i) {
    // Alternates between -2^31 for even i and +2^31 for odd i, in 64 bits because the latter is no
    // int.
    const std::int64_t base = (i % 2 ? 1 : -1) * (std::int64_t{1} << 31);
    // Shifts the base by -1000 to 1000. From 2147483648, a shift of -1 gives the largest int and a
    // shift of 0 is already out of range, so both outcomes occur.
    const std::int64_t v = base + static_cast<std::int64_t>(rng() % 2001) - 1000;
    const std::string s = std::to_string(v);
    ASSERT_EQ(intOutcome(s), stoiOutcome(s)) << s;
  }
}

// The text is read as a real and cut toward zero, so -2.5 gives -2. The range applies after the
// cut: 2147483647.9 is accepted and 2147483648 is not. NaN and infinity count as out of range, and
// every error carries "stod".
TEST(FieldParsers, TruncatedRealConversion) {
  struct Case {
    const char* text;
    Outcome expected;
  };
  auto v = [](int x) { return Outcome{"value", bitsOf(x), ""}; };
  const Outcome range{"out_of_range", 0, "stod"};
  const Case cases[] = {
      {"59.9", v(59)},
      {"-0.5", v(0)},
      {"35.9", v(35)},
      {"-2.5", v(-2)},
      {"60", v(60)},
      {"2147483647.9", v(2147483647)},
      {"-2147483648.9", v(-2147483647 - 1)},
      {"2147483648", range},
      {"-2147483649", range},
      {"1e10", range},
      {"nan", range},
      {"-nan", range},
      {"inf", range},
      {"-inf", range},
      {"1e400", range},
      {"abc", {"invalid_argument", 0, "stod"}},
      {"", {"invalid_argument", 0, "stod"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome([&] { return toTruncatedInt(c.text); }), c.expected);
  }
}

namespace {

// "(x,y,z)" per point, each number in its shortest round-trip form, any NaN as "nan".
std::string renderPoints(const std::vector<Point>& points) {
  auto num = [](double d) {
    // NaN is handled first because to_chars may print its sign, which would make two unreadable
    // values look different.
    if (std::isnan(d)) return std::string("nan");
    // The shortest form of a double needs at most 24 characters, so 40 suffice.
    char b[40];
    return std::string(b, std::to_chars(b, b + sizeof b, d).ptr);
  };
  std::string out;
  for (const Point& p : points) {
    out.append("(").append(num(p.x)).append(",").append(num(p.y)).append(",").append(num(p.z));
    out += ')';
  }
  return out;
}

// The coordinate-list procedure written plainly with standard streams, with
// an unreadable x or y (and the rest of that element) as NaN.
std::vector<Point> referenceParseCoords(const std::string& field) {
  std::string text = field;
  // Strips one outer pair of brackets, and only when both are there. Text that passes has at least
  // two characters, so size() - 2 cannot wrap below zero.
  if (!text.empty() && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  std::istringstream ss(text);
  std::vector<Point> points;
  std::string piece;
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  // Cuts at each ']': "[1,2],[3,4]" gives "[1,2" and "[3,4". A last piece without a closing
  // bracket is still delivered.
  while (std::getline(ss, piece, ']')) {
    // The first '[' opens the element, and a piece without one gives no point. For "xyz[[3,4" the
    // element is "[3,4", whose x is unreadable.
    const std::size_t open = piece.find('[');
    if (open != std::string::npos) {
      std::string element = piece.substr(open + 1);
      std::replace(element.begin(), element.end(), ',', ' ');
      std::istringstream es(element);
      double x = NaN;
      double y = NaN;
      // A failed extraction overwrites its variable with 0 or a limit value, so NaN has to be put
      // back. After an unreadable x the stream has failed and y is not tried.
      if (!(es >> x)) {
        x = NaN;
      } else if (!(es >> y)) {
        y = NaN;
      }
      points.emplace_back(x, y, 0.0);
    }
    // Drops the character after ']', normally the comma. In "[1,2][3,4]" it takes the second '['
    // instead, so that element yields no point.
    ss.ignore(1);
  }
  return points;
}

}  // namespace

// parseCoords and the reference are held to the same written results. This anchors the reference,
// which the random test then relies on alone.
TEST(FieldParsers, ParseCoordsWorkedExamples) {
  struct Case {
    const char* text;
    const char* points;
  };
  const Case cases[] = {
      {"[[1,2],[3,4]]", "(1,2,0)(3,4,0)"},
      {"[[1.5, 2.5], [3, 4]]", "(1.5,2.5,0)(3,4,0)"},
      {"[[1,2]]", "(1,2,0)"},
      {"[[1,2,9],[3,4]]", "(1,2,0)(3,4,0)"},
      {"[[1,2],[3,4],]", "(1,2,0)(3,4,0)"},
      {"[[1,2] , [3,4]]", "(1,2,0)(3,4,0)"},
      {"[1,2]", ""},
      {"[[1,2][3,4]]", "(1,2,0)"},
      {"", ""},
      {"[]", ""},
      {"[[10.5,20.0],[11.5,21.5]]", "(10.5,20,0)(11.5,21.5,0)"},
      {"[[-1e3,+2.5E-1]]", "(-1000,0.25,0)"},
      {"[[258119.4239876,4149964.964821]]", "(258119.4239876,4149964.964821,0)"},
      {"[[ 1 , 2 ]]", "(1,2,0)"},
      {"[[1,2],xyz[3,4]]", "(1,2,0)(3,4,0)"},  // the text before the next '[' is ignored
      {"[[1,2]]xyz[[3,4]]", "(1,2,0)(nan,nan,0)"},
      // Unreadable numbers are NaN, the rest of the element too; the point stays.
      {"[[1,x],[3,4]]", "(1,nan,0)(3,4,0)"},
      {"[[x,1],[3,4]]", "(nan,nan,0)(3,4,0)"},
      {"[[1],[3,4]]", "(1,nan,0)(3,4,0)"},
      {"[[]]", "(nan,nan,0)"},
      {"[[,2]]", "(2,nan,0)"},  // commas are blanks to the extraction, so 2 is the x
      {"[[1e400,2]]", "(nan,nan,0)"},
      {"[[1,1e400]]", "(1,nan,0)"},
      {"[[inf,2]]", "(nan,nan,0)"},
      {"[[1.5e,2]]", "(nan,nan,0)"},
      {"[[1,2],[3,4]", "(1,2,0)(3,4,0)"},
      {"[[1,2]] ", "(nan,nan,0)"},  // not unwrapped: the element starts with a second '['
      {"[[1,2]]\r", "(nan,nan,0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(renderPoints(parseCoords(c.text)), c.points);
    EXPECT_EQ(renderPoints(referenceParseCoords(c.text)), c.points);
  }
}

TEST(FieldParsers, ParseCoordsMatchesStreamExtractionOnRandomText) {
  std::mt19937_64 rng(7);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  static const char* const seps[] = {",", ", ", " ,", " , ", ",,", "", " ", "\t,"};
  for (int i = 0; i < 60000; ++i) {
    std::string text = pick(10) ? "[" : "";
    const unsigned n = pick(5);
    for (unsigned k = 0; k < n; ++k) {
      // Mostly a plain comma; one time in eight a random separator, which may be empty and so make
      // the next '[' disappear.
      if (k > 0) text += pick(8) ? "," : seps[pick(8)];
      text += "[";
      // Seven elements in eight have two numbers, the others 0 to 3, which covers missing and
      // surplus coordinates.
      const unsigned numbers = pick(8) == 0 ? pick(4) : 2;
      for (unsigned j = 0; j < numbers; ++j) {
        // Five times in six one of the first two separators, otherwise any of the eight.
        if (j > 0) text += seps[pick(pick(6) ? 2 : 8)];
        text += randomNumberText(rng);
      }
      text += pick(30) ? "]" : "";
    }
    text += pick(10) ? "]" : "";
    // Compared as text because NaN is unequal to itself, so equal point lists could otherwise
    // differ.
    const std::string got = renderPoints(parseCoords(text));
    const std::string want = renderPoints(referenceParseCoords(text));
    if (got != want) {
      ADD_FAILURE() << "parseCoords(\"" << text << "\") = " << got << ", expected " << want;
      break;
    }
  }
}

// Elements follow the stoi rules, so "3.9" gives 3; one with no leading integer is reported and
// left out. Only one bracket pair is removed, which leaves "[1]" of "[[1]]" as an unreadable
// element. The messages are those of the default language, ZH.
TEST(FieldParsers, ParseRefWorkedExamples) {
  struct Case {
    const char* text;
    std::vector<int> ids;
    const char* err;
  };
  const Case cases[] = {
      {"[1,2,3]", {1, 2, 3}, ""},
      {"3,17,42", {3, 17, 42}, ""},
      {"42", {42}, ""},
      {"[42]", {42}, ""},
      {"[ 7, 8 ]", {7, 8}, ""},
      {"[1,2,]", {1, 2}, ""},
      {"[]", {}, ""},
      {"", {}, ""},
      {"[3.9]", {3}, ""},
      {"[1,,2]", {1, 2}, "Invalid ref value: \n"},
      {"[1,x,2]", {1, 2}, "Invalid ref value: x\n"},
      {"[5,abc,6]", {5, 6}, "Invalid ref value: abc\n"},
      {"[1, x ,y]", {1}, "Invalid ref value:  x \nInvalid ref value: y\n"},
      {",", {}, "Invalid ref value: \n"},
      {"[", {}, "Invalid ref value: [\n"},
      {"[[1]]", {}, "Invalid ref value: [1]\n"},
      {"[-2147483648,2147483647]", {-2147483647 - 1, 2147483647}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStderr();
    const std::vector<int> ids = parseRef(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(ids, c.ids);
  }
}

// An id beyond int ends the parse with an exception instead of being dropped. In
// "[1,-2147483649,x]" it comes before x, so x is never reported.
TEST(FieldParsers, ParseRefOutOfRangeElementThrows) {
  for (const char* text : {"[1,2147483648]", "[1,-2147483649,x]", "99999999999"}) {
    SCOPED_TRACE(text);
    testing::internal::CaptureStderr();
    try {
      parseRef(text);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "stoi");
    }
    // Runs after the exception too, because a capture left open would make the next CaptureStderr
    // abort.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}
