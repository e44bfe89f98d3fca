/*
 * Sorts names in two ways that do not share keys. The natural order lower-cases a name, splits it
 * into text and digit runs and compares run by run. The other order has an ICU collator turn the
 * name into a byte key, then compares keys and falls back to the raw names on a tie. Both list
 * sorts compute one key per name up front, sort positions instead of strings, and move the names
 * into place at the end.
 */
#include "startup/shared/natural_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>

namespace ikm {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Full Unicode lower-casing; names are compared as code points, which for UTF-8 is
// the same as comparing bytes.
std::string lowerName(std::string_view name) {
    // Pure ASCII names skip the conversion to UTF-16 and back.
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(name);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules, for
    // example, would lower-case 'I' differently.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Alternating runs: text, digits, text, ..., text (first and last text runs may be empty).
struct NaturalKey {
    // The count is odd and text comes first, so the position alone tells the kind of run:
    // "page10b" gives "page", "10", "b", and "10" gives "", "10", "".
    std::vector<std::string> runs;
};

NaturalKey naturalKey(std::string_view name) {
    const std::string lower = lowerName(name);
    NaturalKey key;
    std::size_t i = 0;
    const std::size_t n = lower.size();
    for (;;) {
        std::size_t j = i;
        while (j < n && !isAsciiDigit(lower[j])) {
            ++j;
        }
        key.runs.emplace_back(lower.substr(i, j - i));
        // The loop can end only after a text run, which adds an empty last run to a name ending in
        // digits and keeps the alternation intact.
        if (j == n) {
            break;
        }
        i = j;
        while (j < n && isAsciiDigit(lower[j])) {
            ++j;
        }
        key.runs.emplace_back(lower.substr(i, j - i));
        i = j;
    }
    return key;
}

// Compares digit runs by numeric value without limits on their length.
int compareDigits(std::string_view a, std::string_view b) {
    // Leading zeros do not change the value: "007" becomes "7", and "000" becomes empty, equal to
    // "0".
    const auto strip = [](std::string_view s) {
        const std::size_t nz = s.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
    };
    a = strip(a);
    b = strip(b);
    // Without leading zeros the longer run is the larger number, as with "12" and "9"; at equal
    // length, character order is numeric order. Nothing is converted to an integer, so nothing can
    // overflow.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

int compareKeys(const NaturalKey& a, const NaturalKey& b) {
    const std::size_t n = std::min(a.runs.size(), b.runs.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Even positions hold text runs, odd ones digit runs.
        const int c = (i % 2 == 0) ? a.runs[i].compare(b.runs[i]) : compareDigits(a.runs[i], b.runs[i]);
        if (c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared runs are equal here. "a" has one run and "a1" has three, so "a" comes first.
    if (a.runs.size() == b.runs.size()) {
        return 0;
    }
    return a.runs.size() < b.runs.size() ? -1 : 1;
}

// Collator objects are costly to make; one per thread avoids sharing ICU state. They are made one
// at a time: ICU's first-use set-up of shared data is not seen as ordered by a race detector.
const icu::Collator& osCollator() {
    // Built on a thread's first call and reused by that thread. If the set-up throws, the thread's
    // next call tries again.
    thread_local const std::unique_ptr<icu::Collator> collator = [] {
        static std::mutex making;
        const std::lock_guard lock(making);
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !c) {
            throw std::runtime_error(std::string("Cannot create the ICU collator: ") + u_errorName(status));
        }
        // Numeric collation places "2" before "10".
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        // Case differences are tertiary in ICU and accents secondary, so this strength ignores the
        // first and keeps the second.
        c->setStrength(icu::Collator::SECONDARY);
        if (U_FAILURE(status)) {
            throw std::runtime_error(std::string("Cannot set up the ICU collator: ") + u_errorName(status));
        }
        return c;
    }();
    return *collator;
}

}  // namespace

// Builds both keys on every call; for whole lists naturalSort avoids that repeated work.
bool naturalLess(std::string_view a, std::string_view b) {
    return compareKeys(naturalKey(a), naturalKey(b)) < 0;
}

void naturalSort(std::vector<std::string>& names) {
    std::vector<NaturalKey> keys;
    keys.reserve(names.size());
    for (const auto& name : names) {
        keys.push_back(naturalKey(name));
    }
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable, so names with equal keys, such as "a01" and "A1", keep the order they came in.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return compareKeys(keys[x], keys[y]) < 0; });
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    for (const std::size_t i : order) {
        // Each position occurs once in order, so no name is moved from twice.
        sorted.push_back(std::move(names[i]));
    }
    names = std::move(sorted);
}

void walkSort(std::vector<std::string>& dirnames, std::vector<std::string>& filenames) {
    naturalSort(dirnames);
    naturalSort(filenames);
}

std::string OS_SORT_KEY(std::string_view name) {
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    const icu::Collator& collator = osCollator();
    // The first call, without a buffer, only asks for the length, which includes the closing NUL;
    // the second fills the key.
    const int32_t length = collator.getSortKey(u, nullptr, 0);
    std::string key(static_cast<std::size_t>(length), '\0');
    collator.getSortKey(u, reinterpret_cast<uint8_t*>(key.data()), length);
    // The key ends with a NUL byte that adds nothing to comparisons.
    if (!key.empty() && key.back() == '\0') {
        key.pop_back();
    }
    return key;
}

bool osLess(std::string_view a, std::string_view b) {
    const std::string ka = OS_SORT_KEY(a);
    const std::string kb = OS_SORT_KEY(b);
    // std::string compares chars as unsigned bytes, which is what ICU sort keys need.
    if (ka != kb) {
        return ka < kb;
    }
    return a < b;
}

void osSort(std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::size_t>> keyed;
    keyed.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        keyed.emplace_back(OS_SORT_KEY(names[i]), i);
    }
    // The comparison reads names through the stored positions, so names must stay unmoved until
    // the sort is done. Only identical names tie, so an unstable sort is enough.
    std::sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
        if (x.first != y.first) {
            return x.first < y.first;
        }
        return names[x.second] < names[y.second];
    });
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    for (const auto& [key, i] : keyed) {
        sorted.push_back(std::move(names[i]));
    }
    names = std::move(sorted);
}

}  // namespace ikm
