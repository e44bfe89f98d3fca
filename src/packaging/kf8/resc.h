#pragma once
// The RESC record of a KF8 book: the package's metadata and spine as KindleGen keeps them for
// the device, each spine entry with the skeleton that holds its page (skelid) and its page
// side (properties="page-spread-left"…), so that facing pages and spreads reach a Kindle.
#include <string>
#include <utility>
#include <vector>

#include "packaging/kf8/bytes.h"

namespace ikm::kf8 {

using XmlAttributes = std::vector<std::pair<std::string, std::string>>;

// A <meta> of the package: its attributes in order and its text (empty for name/content ones).
struct RescMeta {
    XmlAttributes attributes;
    std::string text;
};

struct RescSpine {
    XmlAttributes attributes;          // of <spine> (toc, page-progression-direction)
    std::vector<XmlAttributes> items;  // of each <itemref>, in reading order; item i is skeleton i
};

// "RESC", the header length (16), 1, the length of the "size=…&version=1&type=1" prefix; then
// that prefix (size: the XML's length in base 32) and the XML, zero-padded to a multiple of 4096
// bytes with at least one zero byte, as KindleGen writes it.
Bytes rescRecord(const std::vector<RescMeta>& metas, const RescSpine& spine);

}  // namespace ikm::kf8
