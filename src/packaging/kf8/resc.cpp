/*
 * Assembles the XML in full first, because the prefix ahead of it states its length and the header
 * states the prefix's length. Header, prefix, XML and padding are then appended in that order.
 */
#include "packaging/kf8/resc.h"

#include "packaging/kf8/vwi.h"
#include "startup/shared/xml_text.h"

namespace ikm::kf8 {

namespace {

constexpr std::uint32_t RESC_HEADER_LENGTH = 16;
constexpr std::size_t RESC_BLOCK = 4096;

std::string attributesText(const XmlAttributes& attributes) {
    std::string out;
    for (const auto& [name, value] : attributes) {
        // Only the value goes through xmlText; the name is written as it stands, so it must
        // already be a valid XML name.
        out += " " + name + "=\"" + xmlText(value) + "\"";
    }
    return out;
}

}  // namespace

Bytes rescRecord(const std::vector<RescMeta>& metas, const RescSpine& spine) {
    // No <package> around it and no dc: elements, as in KindleGen's books.
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns:opf=\"http://www.idpf.org/2007/opf\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns=\"http://www.idpf.org/2007/opf\">";
    for (const RescMeta& meta : metas) {
        xml += "<meta" + attributesText(meta.attributes);
        xml += meta.text.empty() ? "/>" : ">" + xmlText(meta.text) + "</meta>";
    }
    xml += "</metadata><spine" + attributesText(spine.attributes) + ">";
    for (std::size_t i = 0; i < spine.items.size(); ++i) {
        xml += "<itemref" + attributesText(spine.items[i]) + " skelid=\"" + std::to_string(i) + "\"/>";
    }
    xml += "</spine>";
    // Counts the XML without its padding: 1000 bytes give size=V8 (31 * 32 + 8).
    const std::string prefix = "size=" + toBase32(xml.size(), 1) + "&version=1&type=1";

    Bytes out;
    putText(out, "RESC");
    putU32(out, RESC_HEADER_LENGTH);
    putU32(out, 1);
    putU32(out, static_cast<std::uint32_t>(prefix.size()));
    putText(out, prefix);
    putText(out, xml);
    const std::size_t payload = out.size() - RESC_HEADER_LENGTH;
    // An exact multiple gets a whole extra block: a payload of 4096 adds 4096 zeros, one of 5000
    // adds 3192.
    putZeros(out, RESC_BLOCK - payload % RESC_BLOCK);
    return out;
}

}  // namespace ikm::kf8
