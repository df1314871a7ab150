// The configuration reader on any document: the input is up to four files (main.xml
// and inc1.xml to inc3.xml, parts split by "====" lines, so includes have something
// to reach), loaded with entities and includes, then every element is read with
// every typed reader and every "acl" element as an access list. libxml2 may open
// files in the scratch directory only.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/base/text.h"
#include "common/config/addrlist.h"
#include "common/config/config.h"
#include "fuzz/fuzz.h"

namespace {

int countItem(int length, const char* item, void* user) {
    FUZZ_CHECK(length > 0 && item != nullptr, "cfgList handed an empty item");
    return ++*static_cast<int*>(user) < 1000;
}

void readEverything(xmlNodePtr element) {
    cfgText(element);
    cfgAttr(element, "type");
    cfgAttrSwitch(element, "SSL");
    FUZZ_CHECK(cfgNodeFile(element) != nullptr, "element without a file");
    cfgCount(element, nullptr);
    cfgCount(element, "addr");
    char* text = nullptr;
    if (cfgString(element, 0, CFG_NO_LIMIT, &text)) free(text);
    text = nullptr;
    if (cfgString(element, 1, 16, &text)) free(text);
    uint32_t u = 0;
    cfgUInt(element, 0, 0xFFFFFFFFu, &u);
    cfgUInt(element, 10, 20, &u);
    int i = 0;
    cfgSwitch(element, &i);
    cfgWord(element, -1, "stop reconfig rotate", &i);
    cfgPeriod(element, 0, 0xFFFFFFFFu, &u);
    uint64_t bytes = 0;
    cfgSize(element, 0, ~uint64_t{0}, &bytes);
    int items = 0;
    cfgList(element, "item", ",; ", countItem, &items);
    free(cfgMultiString(element, "item", " ;"));
    cfgErrorF(1, element, "checked %s", "element");
    if (xmlStrEqual(element->name, BAD_CAST "acl")) {
        IpMap map;
        ipMapInit(&map, 1, 0);
        if (aclRead(element, &map)) {
            uint32_t probe = 0x0100007F; // 127.0.0.1, network order
            ipMapLookup(&map, TAV_AF_INET, &probe);
        }
        ipMapFree(&map);
    }
}

void walk(xmlNodePtr node, int depth, int* budget) {
    for (xmlNodePtr child = node->children; child && *budget > 0; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        --*budget;
        readEverything(child);
        if (depth < 64) walk(child, depth + 1, budget);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuiet();
    if (chdir(fuzzScratch().c_str()) != 0) std::abort();
    // The reader registers its input handlers on its first load; the guard must
    // come after them to be asked first.
    fuzzWriteFile("main.xml", "<server/>");
    xmlNodePtr root = nullptr;
    cfgFree(cfgLoad("main.xml", "server", &root));
    fuzzConfineXmlFiles();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts = fuzzParts(input, 4);
    const char* names[] = {"main.xml", "inc1.xml", "inc2.xml", "inc3.xml"};
    for (size_t i = 0; i < 4; i++) {
        if (i < parts.size())
            fuzzWriteFile(names[i], parts[i]);
        else
            unlink(names[i]);
    }
    xmlNodePtr root = nullptr;
    xmlDocPtr doc = cfgLoad("main.xml", nullptr, &root);
    if (doc) {
        FUZZ_CHECK(root != nullptr, "document without a root");
        readEverything(root);
        int budget = 20000;
        walk(root, 0, &budget);
        if (xmlXPathObjectPtr found = cfgXPath(doc, "//addr")) xmlXPathFreeObject(found);
        cfgFree(doc);
    }
    return 0;
}
