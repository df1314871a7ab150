// Unit tests of common/vcard: reading (unfolding, groups, parameters in both the
// written and the common forms, limits, syntax errors), values and escapes, writing
// with folded lines, and the property helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/formats/vcard.h"

namespace {

// "GROUP.NAME;P=V,Q=W:value" for a property (group and parameters when there are
// some, the raw value), to compare cards against hand-written expectations.
std::string show(const VCardProp& p) {
    std::string s;
    if (p.group) s += std::string(p.group) + ".";
    s += p.name;
    // A comma inside a value looks like the one between parameters, but only a parameter brings
    // its own name and equals sign. "TYPE=HOME,VOICE" is therefore one parameter.
    for (int i = 0; i < p.paramCount; ++i)
        s += std::string(i ? "," : ";") + p.params[i].name + "=" + p.params[i].value;
    s += ":";
    // An empty value is stored as null, so such a property shows as "NOTE:" with nothing behind
    // the colon.
    if (p.value) s += p.value;
    return s;
}

std::vector<std::string> showCard(const VCard& c) {
    std::vector<std::string> out;
    for (int i = 0; i < c.count; ++i)
        out.push_back(show(c.props[i]));
    return out;
}

// The properties are kept beside the code because a failed parse still leaves those read before
// the error.
struct Parsed {
    int code;
    std::vector<std::string> props;
};

Parsed parse(const std::string& text) {
    VCard card{};
    int code = vcParseText(&card, text.size(), text.data());
    // The properties are copied into strings before vcFree releases the card they come from.
    Parsed p{code, showCard(card)};
    vcFree(&card);
    return p;
}

// The sink that vcWrite and vcFold call for each run of output bytes. The context is the string to
// append to, and 1 reports success.
int appendOut(size_t length, const char* bytes, void* context) {
    static_cast<std::string*>(context)->append(bytes, length);
    return 1;
}

std::string write(const VCard& card) {
    std::string out;
    EXPECT_EQ(vcWrite(&card, appendOut, &out), VC_OK);
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Text behind the last line end is left out, so output ending in a line end gives no empty
    // last entry.
    for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        out.push_back(text.substr(start, at - start));
    return out;
}

TEST(VCard, ParseTable) {
    struct Case {
        const char* name;
        std::string in;
        int code;
        // For a syntax error, the properties read before the broken line; later lines are not
        // read.
        std::vector<std::string> props;
    } cases[] = {
        {"plain card",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann Lee\r\nEND:VCARD\r\n",
         VC_OK,
         {"FN:Ann Lee"}},
        {"names upper case, value keeps escapes",
         "fn:a\\,b\r\nnote:x\\ny\r\n",
         VC_OK,
         {"FN:a\\,b", "NOTE:x\\ny"}},
        {"fold with a blank and with a tab",
         "NOTE:one\r\n two\r\n\tthree\r\n",
         VC_OK,
         {"NOTE:onetwothree"}},
        {"bare LF line ends, empty lines skipped",
         "FN:a\n\n\nTITLE:b\n",
         VC_OK,
         {"FN:a", "TITLE:b"}},
        {"CR dropped anywhere", "F\rN:a\rb\r\n", VC_OK, {"FN:ab"}},
        {"group", "item1.EMAIL:a@b.example\r\n", VC_OK, {"item1.EMAIL:a@b.example"}},
        {"written parameter form",
         "TEL;TYPE=home,PREF=1:123\r\n",
         VC_OK,
         {"TEL;TYPE=home,PREF=1:123"}},
        {"parameters separated by ;",
         "TEL;TYPE=home;PREF=1:123\r\n",
         VC_OK,
         {"TEL;TYPE=home,PREF=1:123"}},
        {"comma list inside a parameter",
         "TEL;TYPE=work,voice:1\r\n",
         VC_OK,
         {"TEL;TYPE=work,voice:1"}},
        {"vCard 2.1 bare types", "TEL;HOME;VOICE:1\r\n", VC_OK, {"TEL;TYPE=HOME,VOICE:1"}},
        {"quoted parameter value",
         "ADR;LABEL=\"a:b;c,d\":;;street\r\n",
         VC_OK,
         {"ADR;LABEL=a:b;c,d:;;street"}},
        {"blank after = and around the quote", "X;A= \"q\" ,B=c:v\r\n", VC_OK, {"X;A=q,B=c:v"}},
        {"repeated parameter: the last one, at the end",
         "X;A=1,B=2,A=3:v\r\n",
         VC_OK,
         {"X;B=2,A=3:v"}},
        {"empty parameter value removes it", "X;A=:v\r\n", VC_OK, {"X:v"}},
        {"value: leading white space skipped, empty is none",
         "FN:   a\r\nNOTE:\r\n",
         VC_OK,
         {"FN:a", "NOTE:"}},
        {"BEGIN END VERSION in any case dropped",
         "begin:vcard\r\nversion:3.0\r\nFN:a\r\nend:vcard\r\n",
         VC_OK,
         {"FN:a"}},
        {"stops at the first END:VCARD",
         "FN:a\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:b\r\nEND:VCARD\r\n",
         VC_OK,
         {"FN:a"}},
        {"no : or ; is a syntax error, lines before kept",
         "FN:a\r\nbroken line\r\nTITLE:b\r\n",
         VC_E_SYNTAX,
         {"FN:a"}},
        {"empty name", ":x\r\n", VC_E_SYNTAX, {}},
        {"empty name after a group", "g.:x\r\n", VC_E_SYNTAX, {}},
        {"unterminated quote", "X;A=\"open:v\r\n", VC_E_SYNTAX, {}},
        {"text after the closing quote", "X;A=\"q\"z:v\r\n", VC_E_SYNTAX, {}},
        {"parameters without the value part", "X;A=1\r\n", VC_E_SYNTAX, {}},
        {"NUL dropped, ill-formed UTF-8 kept as bytes",
         std::string("FN:a\0\xff", 6) + "\r\n",
         VC_OK,
         {"FN:a\xff"}},
        {"empty input", "", VC_OK, {}},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.in);
        EXPECT_EQ(p.code, c.code) << c.name;
        EXPECT_EQ(p.props, c.props) << c.name;
    }
}

TEST(VCard, ParseLimits) {
    // The five bytes of the name and colon come on top of VC_LINE_MAX, so the line is just too
    // long.
    std::string longLine = "NOTE:" + std::string(VC_LINE_MAX, 'x') + "\r\n";
    EXPECT_EQ(parse(longLine).code, VC_E_SYNTAX);
    // Folded pieces count towards the logical line.
    std::string folded = "NOTE:";
    // The division rounds down, and two extra pieces bring the sum above VC_LINE_MAX for any value
    // of it. Each piece ends in a line end and a blank, which makes the next one a continuation.
    for (int i = 0; i < VC_LINE_MAX / 70 + 2; ++i)
        folded += std::string(70, 'y') + "\r\n ";
    EXPECT_EQ(parse(folded).code, VC_E_SYNTAX);
    std::string many;
    // Exactly the allowed number, which must still pass; the single line added below is the one
    // that fails.
    for (int i = 0; i < VC_PROPS_MAX; ++i)
        many += "X-N:" + std::to_string(i) + "\r\n";
    Parsed full = parse(many);
    EXPECT_EQ(full.code, VC_OK);
    EXPECT_EQ(full.props.size(), size_t(VC_PROPS_MAX));
    Parsed over = parse(many + "X-N:one more\r\n");
    EXPECT_EQ(over.code, VC_E_SYNTAX);
    // The properties up to the limit stay in the card when the next one is refused.
    EXPECT_EQ(over.props.size(), size_t(VC_PROPS_MAX));
}

// A reader that hands out one byte per call: lines split between reads.
int oneByte(void* context, char* buffer, size_t) {
    auto* s = static_cast<std::string*>(context);
    // 0 tells the parser that the input has ended; a negative result, as from failingRead below,
    // reports an error.
    if (s->empty()) return 0;
    buffer[0] = (*s)[0];
    // The string itself is the read position, so the test's source is used up by parsing.
    s->erase(0, 1);
    return 1;
}

int failingRead(void*, char*, size_t) { return -1; }

TEST(VCard, ParseThroughCallback) {
    // Read byte by byte, the CR, the LF and the blank of the fold come from three separate calls,
    // so the parser has to remember the line end across reads.
    std::string source = "FN:a\r\n b\r\nTEL;TYPE=cell:1\r\n";
    VCard card{};
    EXPECT_EQ(vcParse(&card, oneByte, &source), VC_OK);
    EXPECT_EQ(showCard(card), (std::vector<std::string>{"FN:ab", "TEL;TYPE=cell:1"}));
    vcFree(&card);
    // The card is used again after vcFree, which leaves it empty. A read error has its own code,
    // distinct from a syntax error.
    EXPECT_EQ(vcParse(&card, failingRead, nullptr), VC_E_IO);
    EXPECT_EQ(card.count, 0);
}

TEST(VCard, Values) {
    struct Case {
        const char* value;
        // 1 cuts the value at each semicolon that isn't escaped, 0 takes it as one text. "a\\;b;c"
        // gives two parts with 1 and one with 0.
        int split;
        std::vector<std::string> want; // "-" for a missing component
    } cases[] = {
        {"Lee;Ann", 1, {"Lee", "Ann"}},
        {"Lee;Ann;;;", 1, {"Lee", "Ann", "-", "-", "-"}},
        {"a\\,b\\nc", 0, {"a,b\r\nc"}},
        {"a\\;b;c", 1, {"a;b", "c"}},
        {"a\\;b;c", 0, {"a;b;c"}},
        {"x\\Ny", 0, {"x\r\ny"}},
        {"end\\", 0, {"end"}},
        {"\\", 0, {"-"}},
        {"1;2;3;4;5;6;7;8;9", 1, {"1", "2", "3", "4", "5", "6", "7", "8"}},
    };
    for (const Case& c : cases) {
        VCardProp p{};
        // Points at a string literal, so vcValues must not change the value and this property must
        // not be given to vcFree.
        p.value = const_cast<char*>(c.value);
        VcValues v;
        ASSERT_EQ(vcValues(&p, c.split, &v), 1) << c.value;
        std::vector<std::string> got;
        // At most eight components come back: the row with nine loses the last. Empty ones keep
        // their place as null, so the position still tells which component it is.
        for (int i = 0; i < v.count; ++i)
            got.push_back(v.texts[i] ? v.texts[i] : "-");
        EXPECT_EQ(got, c.want) << c.value;
        vcValuesFree(&v);
    }
    VCardProp empty{};
    VcValues v;
    ASSERT_EQ(vcValues(&empty, 1, &v), 1);
    // A property without a value counts as one missing component, not as none.
    EXPECT_EQ(v.count, 1);
    EXPECT_EQ(v.texts[0], nullptr);
    vcValuesFree(&v);
}

TEST(VCard, EscapeAndUnescape) {
    struct Case {
        const char* in;
        // Further characters to escape. A semicolon is escaped only when named here, since it
        // separates components in some values and is plain text in others.
        const char* extra;
        const char* want;
    } cases[] = {
        {"  plain  ", nullptr, "plain"},
        {"a\r\nb", nullptr, "a\\nb"},
        {"back\\slash", nullptr, "back\\\\slash"},
        {"one, two", nullptr, "one\\, two"},
        {"x;y", ";", "x\\;y"},
        {"x;y", nullptr, "x;y"},
        {" \t\r\n", nullptr, ""},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        // Trims white space at both ends and turns a CR LF pair into the two characters \n.
        // Missing text gives an allocated empty string, so the result is freed in every row.
        char* e = vcEscape(-1, c.in, c.extra);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, c.want) << (c.in ? c.in : "(none)");
        free(e);
    }
    const char* rest = nullptr;
    // Stops at the first separator that isn't escaped and sets rest behind it: the first semicolon
    // belongs to the text, the second ends it.
    char* first = vcUnescape("a\\;b;c", ';', &rest);
    EXPECT_STREQ(first, "a;b");
    EXPECT_STREQ(rest, "c");
    free(first);
    // An empty component gives null though more text follows. A loop over components has to test
    // rest, which becomes null only at the end, and not the result.
    EXPECT_EQ(vcUnescape(";x", ';', &rest), nullptr);
    EXPECT_STREQ(rest, "x");
    EXPECT_EQ(vcUnescape("", ';', &rest), nullptr);
    EXPECT_EQ(rest, nullptr);
}

TEST(VCard, WriteLines) {
    VCard card{};
    // A null and an empty component are both written as nothing between their semicolons, so "Jr."
    // stays in fifth place.
    const char* n[] = {"Lee", "Ann", nullptr, "", "Jr."};
    vcAddStruct(&card, "N", 5, n);
    VCardProp* tel = vcAddText(&card, "TEL", -1, "+1 555");
    vcSetParam(tel, "TYPE", "home");
    VCardProp* adr = vcAddText(&card, "X-LABEL", -1, "v");
    // The colon would end the parameters when read back, so the writer has to put this value in
    // quotes.
    vcSetParam(adr, "LABEL", "a:b");
    vcAddText(&card, "NOTE", -1, "");
    std::string out = write(card);
    // BEGIN, VERSION and END come from the writer and are no properties. The parser drops them
    // again, which is why the cards below compare equal.
    EXPECT_EQ(out, "BEGIN:VCARD\r\nVERSION:4.0\r\nN:Lee;Ann;;;Jr.\r\nTEL;TYPE=home:+1 555\r\n"
                   "X-LABEL;LABEL=\"a:b\":v\r\nNOTE:\r\nEND:VCARD\r\n");
    // What the writer writes reads back as the same card.
    Parsed back = parse(out);
    EXPECT_EQ(back.code, VC_OK);
    EXPECT_EQ(back.props, showCard(card));
    vcFree(&card);
}

TEST(VCard, Folding) {
    VCard card{};
    vcAddText(&card, "NOTE", -1, std::string(200, 'a').c_str());
    std::vector<std::string> l = lines(write(card));
    // BEGIN, VERSION, three lines for the note, and END.
    ASSERT_EQ(l.size(), 6u);
    // A line holds 75 bytes without its line end. "NOTE:" leaves room for 70; each further line
    // spends one byte on the leading blank and holds 74, so 200 = 70 + 74 + 56.
    EXPECT_EQ(l[2], "NOTE:" + std::string(70, 'a'));
    EXPECT_EQ(l[3], " " + std::string(74, 'a'));
    EXPECT_EQ(l[4], " " + std::string(56, 'a'));
    vcFree(&card);

    // A head longer than a line (a long group and parameters) is folded too; every
    // line stays within 75 bytes and the card reads back unchanged.
    card = VCard{};
    VCardProp* p = vcAddText(&card, "TEL", -1, "1");
    p->group = strdup(std::string(120, 'g').c_str());
    vcSetParam(p, "X-LONG", std::string(90, 'p').c_str());
    // Two-byte characters are never split between lines.
    std::string umlauts;
    for (int i = 0; i < 100; ++i)
        umlauts += "\xc3\xa4";
    vcAddText(&card, "FN", -1, umlauts.c_str());
    std::string out = write(card);
    for (const std::string& line : lines(out)) {
        EXPECT_LE(line.size(), 75u) << line;
        ASSERT_FALSE(line.empty());
        // Skips the blank that folding put in, to look at the first byte of the text itself.
        size_t first = line[0] == ' ' ? 1 : 0;
        // In UTF-8 a byte of the form 10xxxxxx only continues a character, so a line starting with
        // one was cut inside it.
        EXPECT_NE(static_cast<unsigned char>(line[first]) & 0xC0, 0x80) << "split character";
    }
    Parsed back = parse(out);
    EXPECT_EQ(back.props, showCard(card));
    vcFree(&card);
}

TEST(VCard, FoldEdges) {
    struct Case {
        // Bytes already on the current line. A value past the limit, such as 200, leads to one
        // break before the first character.
        int column;
        std::string text;
        std::string want;
        // The column behind the last byte, for the next call to go on from. After a break the
        // blank counts too: "xy" at 74 puts x in the last place, then a blank and y give 2.
        int after;
    } cases[] = {
        {0, "abc", "abc", 3},
        {75, "ab", "\r\n ab", 3},
        {200, "ab", "\r\n ab", 3},
        {74, "xy", "x\r\n y", 2},
        {73, "\xc3\xa4\xc3\xb6", "\xc3\xa4\r\n \xc3\xb6", 3},
        {74, "\xc3\xa4", "\r\n \xc3\xa4", 3},
        {0, "", "", 0},
    };
    for (const Case& c : cases) {
        std::string out;
        // A character goes to the next line as a whole. At 73 the first two-byte character just
        // reaches 75; at 74 it would reach 76, so the break comes before it.
        EXPECT_EQ(vcFold(appendOut, &out, c.column, c.text.size(), c.text.data()), c.after)
            << c.column << " " << c.text;
        EXPECT_EQ(out, c.want) << c.column << " " << c.text;
    }
    // 100 continuation bytes (no character start anywhere) still end: split where they must.
    std::string bad(100, '\x80'), out;
    EXPECT_GT(vcFold(appendOut, &out, 0, bad.size(), bad.data()), 0);
}

TEST(VCard, FindParamsRemove) {
    std::string text = "FN:a\r\nitem1.TEL;TYPE=home:1\r\nTEL;type=work:2\r\nitem1.EMAIL:e\r\n";
    VCard card{};
    ASSERT_EQ(vcParseText(&card, text.size(), text.data()), VC_OK);
    struct Case {
        // Null accepts any group, while the empty string accepts only properties without one:
        // "tel" finds 1 and 2 with null, but only 2 with "". Case makes no difference.
        const char* group;
        const char* name;
        std::vector<int> want;
    } cases[] = {
        {nullptr, "tel", {1, 2}},         {"", "TEL", {2}},       {"ITEM1", nullptr, {1, 3}},
        {nullptr, nullptr, {0, 1, 2, 3}}, {"item2", nullptr, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> got;
        // The search goes on behind this index, so it starts at -1 to include property 0, and each
        // hit is the start of the next search.
        int at = -1;
        while (vcFind(&card, c.group, c.name, &at))
            got.push_back(at);
        EXPECT_EQ(got, c.want) << (c.group ? c.group : "-") << " " << (c.name ? c.name : "-");
    }
    // The card has this parameter as "type"; parameter names are matched without regard to case.
    EXPECT_STREQ(vcParam(&card.props[2], "TYPE"), "work");
    EXPECT_EQ(vcParam(&card.props[0], "TYPE"), nullptr);

    VCardProp* p = &card.props[1];
    EXPECT_EQ(vcSetParam(p, "PREF", "1"), VC_OK);
    // The name is trimmed and matched in any case, so this replaces TYPE instead of adding a
    // second one, and the new spelling is kept.
    EXPECT_EQ(vcSetParam(p, " type ", "cell"), VC_OK); // moves to the end
    EXPECT_EQ(show(*p), "item1.TEL;PREF=1,type=cell:1");
    EXPECT_EQ(vcSetParam(p, "PREF", ""), VC_OK); // empty removes
    EXPECT_EQ(show(*p), "item1.TEL;type=cell:1");
    // Nothing is left of this name after trimming, so it is refused.
    EXPECT_EQ(vcSetParam(p, "  ", "x"), VC_E_SYNTAX);
    // Stores the value as it would stand in the file: the backslash is neither doubled nor taken
    // out.
    EXPECT_EQ(vcSetRaw(p, "9\\,9"), 1);
    EXPECT_EQ(show(*p), "item1.TEL;type=cell:9\\,9");

    VCard other{};
    VCardProp* copy = vcAppendCopy(&other, &card.props[1]);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(show(*copy), show(card.props[1]));
    // The copy has its own parameters, so freeing the other card below leaves this one intact.
    EXPECT_NE(copy->params, card.props[1].params);
    vcFree(&other);

    vcRemove(&card, 0);
    // An index outside the card removes nothing. Removing 0 before it moved the later properties
    // down by one, in their old order.
    vcRemove(&card, 99);
    EXPECT_EQ(showCard(card), (std::vector<std::string>{"item1.TEL;type=cell:9\\,9",
                                                        "TEL;type=work:2", "item1.EMAIL:e"}));
    vcFree(&card);
    // vcFree leaves an empty card and no dangling pointer, so the same variable can be filled
    // again.
    EXPECT_EQ(card.count, 0);
    EXPECT_EQ(card.props, nullptr);
}

} // namespace
