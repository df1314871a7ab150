// Unit tests of the page helpers and the vCard pages' pure parts: text made valid
// XML, white space squeezed, the search query, CDATA sections, building a card from
// the form, merging it into a stored one, and download file names.
#include <gtest/gtest.h>

#include <libxml/tree.h>

#include <string>
#include <vector>

#include "common/base/kv.h"
#include "common/formats/vcard.h"
#include "webadmin/fcgi/request.h"
#include "webadmin/pages/page.h"
#include "webadmin/pages/vcard.h"

namespace {

// Whatever XML 1.0 does not allow becomes U+FFFD (EF BF BD). Bytes that are not valid UTF-8 are
// replaced one by one, so the three bytes of the surrogate give three marks; a well-formed
// sequence for a forbidden character, such as EF BF BE, gives just one.
TEST(PageText, MadeValidXml) {
    struct Case {
        // A std::string because one input contains a NUL; that row passes its length of 5, as the
        // text would otherwise end at the NUL.
        std::string in;
        std::string want;
    } cases[] = {
        {"plain", "plain"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
        {"bell\x07", "bell\xEF\xBF\xBD"},
        {"\x7f del is allowed", "\x7f del is allowed"},
        {"\xc3\xa4 umlaut", "\xc3\xa4 umlaut"},
        {"\xc3 cut", "\xEF\xBF\xBD cut"},
        {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xed\xa0\x80 surrogate", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
        {"\xef\xbf\xbe not a character", "\xEF\xBF\xBD not a character"},
        {"\xf0\x9f\x98\x80 emoji", "\xf0\x9f\x98\x80 emoji"},
        {"overlong \xc0\xaf", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pageXmlText(c.in), c.want) << c.in;
}

TEST(PageText, CDataWithItsEndMarkerInside) {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "r", nullptr);
    xmlDocSetRootElement(doc, root);
    // The length -1 has the text taken up to its terminator. It combines the end marker of a
    // section with a control character that XML forbids.
    ASSERT_NE(xmlCDataChild(root, "item", -1, "a]]>b\x01"), nullptr);
    // A null text must still produce an element and not a failure.
    ASSERT_NE(xmlCDataChild(root, "empty", -1, nullptr), nullptr);
    xmlChar* out = nullptr;
    int length = 0;
    xmlDocDumpMemoryEnc(doc, &out, &length, "UTF-8");
    std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    xmlFree(out);
    // The serialiser splits the section around "]]>": the document stays well-formed
    // and reads back as the text.
    xmlDocPtr back = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
    ASSERT_NE(back, nullptr) << text;
    // The dump is not indented, so the first child of the root is the item element and no white
    // space. xmlNodeGetContent joins the split sections again, which gives back the text with
    // U+FFFD for the control character.
    xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(back)->children);
    EXPECT_STREQ(reinterpret_cast<char*>(content), "a]]>b\xEF\xBF\xBD");
    xmlFree(content);
    xmlFreeDoc(back);
    xmlFreeDoc(doc);
}

// Runs of white space, including vertical tab and form feed, shrink to one blank and vanish at
// both ends: "  a  b\t\tc \r\n" becomes "a b c" with n = 5.
TEST(PageText, SqueezeSpaces) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"  a  b\t\tc \r\n", "a b c"},
        {"", ""},
        {" \t\n\v\f\r ", ""},
        {"one", "one"},
        {"a\nb", "a b"},
    };
    for (const Case& c : cases) {
        // The function edits its argument in place, so it needs a writable copy and not the
        // literal.
        std::string s = c.in;
        // No row has a result of length 99, so a function that failed to set n would be noticed.
        size_t n = 99;
        squeezeSpaces(s.data(), &n);
        // Compared as a C string because s keeps its old size; the shortened text ends at the new
        // terminator.
        EXPECT_STREQ(s.c_str(), c.want) << c.in;
        EXPECT_EQ(n, strlen(c.want)) << c.in;
    }
}

// The page number is read from the leading digits: "12abc" gives 12, "x1" gives 0. A search counts
// only with a non-empty ss and an st of exactly one of the letters s, e or c in lower case;
// otherwise text, letter and word all stay unset, as for "S" and "se".
TEST(PageSearch, QueryTable) {
    struct Case {
        const char* query[6]; // name, value pairs
        unsigned page;
        const char* text;
        char letter;
        const char* word;
    } cases[] = {
        {{"p", "3", "ss", "ann", "st", "s"}, 3, "ann", 's', "START"},
        {{"p", "x1", "ss", "ann", "st", "e"}, 0, "ann", 'e', "END"},
        {{"p", "12abc", "ss", "a b", "st", "c"}, 12, "a b", 'c', "CONTAIN"},
        {{"ss", "ann", "st", "S", nullptr, nullptr}, 0, nullptr, 0, nullptr},
        {{"ss", "ann", "st", "se", nullptr, nullptr}, 0, nullptr, 0, nullptr},
        {{"ss", "", "st", "s", nullptr, nullptr}, 0, nullptr, 0, nullptr},
        {{"st", "s", nullptr, nullptr, nullptr, nullptr}, 0, nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        Request r;
        r.query = kvCreate();
        // Reads name and value pairs up to the first null name, so shorter queries are padded with
        // nullptr.
        for (int i = 0; i < 6 && c.query[i]; i += 2)
            kvSet(r.query, 0, -1, c.query[i], -1, c.query[i + 1]);
        SearchSpec spec;
        pageSearchSpec(&r, &spec);
        EXPECT_EQ(spec.page, c.page);
        // Null is shown as "-" on both sides, which no row uses as a real value.
        EXPECT_STREQ(spec.text ? spec.text : "-", c.text ? c.text : "-");
        EXPECT_EQ(spec.letter, c.letter);
        EXPECT_STREQ(spec.word ? spec.word : "-", c.word ? c.word : "-");
    }
}

// Output callback for vcWrite; context must point to a std::string. It always returns 1, with
// which the write is expected to end in VC_OK.
int appendOut(size_t length, const char* bytes, void* context) {
    static_cast<std::string*>(context)->append(bytes, length);
    return 1;
}

// Needs a card that writes at least three lines, since the first two and the last are cut off
// unchecked. Splitting at CRLF is enough for values with line breaks, because those are written as
// \n escapes.
std::vector<std::string> lines(const VCard& card) {
    std::string text;
    EXPECT_EQ(vcWrite(&card, appendOut, &text), VC_OK);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        out.push_back(text.substr(start, at - start));
    // Without BEGIN, VERSION and END.
    return std::vector<std::string>(out.begin() + 2, out.end() - 1);
}

// Places each value at the index its name has in kVcardFormFields; fields not named become empty
// strings, not null. fields points into values of the same object, so a Form must stay where it
// was built: a copy would still point into the source. The tables construct theirs in place.
struct Form {
    std::string values[kVcardFields];
    const char* fields[kVcardFields];
    Form(std::initializer_list<std::pair<const char*, const char*>> set) {
        for (int i = 0; i < kVcardFields; ++i) {
            for (const auto& [name, value] : set)
                if (strcmp(kVcardFormFields[i], name) == 0) values[i] = value;
            // Taken only after the value is final, because assigning to the string can move its
            // text.
            fields[i] = values[i].c_str();
        }
    }
};

// FN comes from the form, else from given and family name ("Ann Lee"), else from the address. Only
// a non-ASCII FN gets a CHARSET, while N and ORG always carry one. A semicolon is escaped in ORG,
// where it separates parts, but not in FN. Empty fields still yield properties.
TEST(VcardBuild, Table) {
    struct Case {
        Form form;
        const char* address;
        std::vector<std::string> want;
    } cases[] = {
        {Form{{"N-given", "Ann"}, {"N-family", "Lee"}, {"TEL-cell", "+1 5"}},
         "ann@x",
         {"FN:Ann Lee", "N;CHARSET=UTF-8:Lee;Ann;;;", "ORG;CHARSET=UTF-8:", "TEL;TYPE=home:",
          "TEL;TYPE=work:", "TEL;TYPE=cell:+1 5", "NICKNAME:", "TITLE:", "EMAIL:", "NOTE:"}},
        {Form{{"FN", "Dr. A; B, C"}, {"ORG", "Acme; Inc"}, {"ORG-dep", "R&D"}, {"NOTE", "l1\nl2"}},
         "a@x",
         {"FN:Dr. A; B\\, C", "N;CHARSET=UTF-8:;;;;", "ORG;CHARSET=UTF-8:Acme\\; Inc;R&D",
          "TEL;TYPE=home:", "TEL;TYPE=work:", "TEL;TYPE=cell:", "NICKNAME:", "TITLE:", "EMAIL:",
          "NOTE:l1\\nl2"}},
        {Form{{"N-family", "Müller"}, {"TITLE", "Chef"}},
         "m@x",
         {"FN;CHARSET=UTF-8:Müller", "N;CHARSET=UTF-8:Müller;;;;", "ORG;CHARSET=UTF-8:",
          "TEL;TYPE=home:", "TEL;TYPE=work:", "TEL;TYPE=cell:", "NICKNAME:", "TITLE:Chef",
          "EMAIL:", "NOTE:"}},
        {Form{}, "only@address", {}},
    };
    for (Case& c : cases) {
        VCard card{};
        ASSERT_EQ(vcardBuild(&card, c.address, kVcardFields, c.form.fields), VCARD_BUILT);
        std::vector<std::string> got = lines(card);
        // An empty want stands for a row that checks FN alone, the first property.
        if (!c.want.empty())
            EXPECT_EQ(got, c.want);
        else
            EXPECT_EQ(got[0], "FN:only@address");
        vcFree(&card);
    }
    VCard card{};
    Form empty{};
    // No name can be made without an address either. The next call has an address but a field
    // count other than kVcardFields, and gets the same answer.
    EXPECT_EQ(vcardBuild(&card, "", kVcardFields, empty.fields), VCARD_NONAME);
    EXPECT_EQ(vcardBuild(&card, "a@x", 14, empty.fields), VCARD_NONAME);
    vcFree(&card);
    // A very long given and family name is cut to 1023 bytes for FN.
    std::string given(600, 'g'), family(600, 'f');
    Form longNames{{"N-given", given.c_str()}, {"N-family", family.c_str()}};
    ASSERT_EQ(vcardBuild(&card, "a@x", kVcardFields, longNames.fields), VCARD_BUILT);
    VcValues v;
    // Property 0 is FN. The joined name would have 600 + 1 + 600 = 1201 bytes; the cut leaves all
    // of the given name, the blank and 422 bytes of the family name.
    ASSERT_EQ(vcValues(&card.props[0], 0, &v), 1);
    EXPECT_EQ(strlen(v.texts[0]), 1023u);
    vcValuesFree(&v);
    vcFree(&card);
}

// A form field changes one stored property in place and keeps its group and parameters: TEL-home
// goes to the first TEL whose types include home. An empty field removes that property, a field
// without a match is appended. EMAIL goes to the entry without PREF, so main@x survives even the
// empty form.
TEST(VcardMerge, KeepsWhatTheFormDoesNotShow) {
    const char stored[] = "item1.FN:Old Name\r\nN:Old;Name;;;\r\nTEL;TYPE=home,voice:1\r\n"
                          "TEL;TYPE=home:second home\r\nTEL;TYPE=fax:2\r\nEMAIL;PREF=1:main@x\r\n"
                          "EMAIL:other@x\r\nADR:;;Street;Town;;;\r\nNICKNAME:nick\r\nX-A;P=q:v\r\n";
    struct Case {
        Form form;
        std::vector<std::string> want;
    } cases[] = {
        // Changed, emptied and new fields; the rest stays in its place.
        {Form{{"FN", "New Name"},
              {"N-family", "New"},
              {"N-given", "Name"},
              {"TEL-home", "9"},
              {"TEL-work", "7"},
              {"EMAIL", "other@x"}},
         {"item1.FN:New Name", "N:New;Name;;;", "TEL;TYPE=home,voice:9",
          "TEL;TYPE=home:second home", "TEL;TYPE=fax:2", "EMAIL;PREF=1:main@x", "EMAIL:other@x",
          "ADR:;;Street;Town;;;", "X-A;P=q:v", "TEL;TYPE=work:7"}},
        // Everything empty: only FN is always kept (made from the address).
        {Form{},
         {"item1.FN:a@x", "TEL;TYPE=home:second home", "TEL;TYPE=fax:2", "EMAIL;PREF=1:main@x",
          "ADR:;;Street;Town;;;", "X-A;P=q:v"}},
    };
    for (Case& c : cases) {
        VCard card{}, built{};
        // The length leaves out the literal's terminating NUL. The stored text has no BEGIN or
        // END; vcWrite adds that frame, which lines() drops again.
        ASSERT_EQ(vcParseText(&card, sizeof stored - 1, stored), VC_OK);
        ASSERT_EQ(vcardBuild(&built, "a@x", kVcardFields, c.form.fields), VCARD_BUILT);
        ASSERT_EQ(vcardMerge(&card, &built), 1);
        EXPECT_EQ(lines(card), c.want);
        vcFree(&card);
        // The merge does not consume built, so both cards are freed.
        vcFree(&built);
    }
}

// The part before the @ is used; ASCII letters, digits, dot, hyphen and underscore stay and every
// other byte becomes an underscore, so the two-byte character gives "__". An empty part gives
// "vcard", and an address without @ is used whole.
TEST(VcardFileName, Sanitised) {
    struct Case {
        const char* address;
        const char* want;
    } cases[] = {
        {"ann@example.org", "ann"},
        {"a.b-c_d@x", "a.b-c_d"},
        {"a b;\"c@x", "a_b__c"},
        {"../../etc/passwd@x", ".._.._etc_passwd"},
        {"@x", "vcard"},
        {"nodomain", "nodomain"},
        {"\xc3\xa4@x", "__"},
        {"a\r\nb@x", "a__b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vcardFileName(c.address), c.want) << c.address;
}

} // namespace
