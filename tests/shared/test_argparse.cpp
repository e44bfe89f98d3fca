/*
 * Checks a command-line parser that follows the rules of Python's argparse. Each test builds a
 * small grammar, and run feeds it words through a Sink whose callbacks log into Seen what the
 * parser reports, in order. Refusals come back as text in the Outcome, not as exceptions, and help
 * is a separate result there.
 */
#include <gtest/gtest.h>

#include "startup/shared/argparse.h"

namespace ikm::argparse {
namespace {

// The number in an event is the argument's position in the grammar, counted from 0 in the order of
// the add calls.
struct Seen {
    std::vector<std::string> positionals;
    std::vector<std::string> events;  // "flag 2", "value 1 =x"
};

// A grammar shaped like the splitter's: one positional, a value option, two flags, help.
Grammar smallGrammar(bool numericOption) {
    // The expected events rely on this order: input 0, height 1, in_place 2, two 3, help 4.
    // Inserting an argument shifts the numbers after it.
    Grammar g;
    g.prog = "prog";
    g.usage = "prog [options] [input]";
    g.group("MAIN");
    g.add({}, "input", Action::Positional, "Inputs");
    g.add({"-y", "--height"}, "height", Action::Store, "Height");
    g.add({"-i", "--in-place"}, "in_place", Action::Flag, "In place");
    g.add({numericOption ? "-2" : "-t", "--two"}, "two", Action::Flag, "Two");
    g.add({"-h", "--help"}, "help", Action::Help, "Help");
    return g;
}

Outcome run(const Grammar& grammar, const std::vector<std::string>& args, Seen& seen) {
    const Sink sink{
        [&](const std::string& word) { seen.positionals.push_back(word); },
        [&](std::size_t argument) { seen.events.push_back("flag " + std::to_string(argument)); },
        [&](std::size_t argument, const std::string& value) -> std::optional<std::string> {
            // A returned text refuses the value, and the parser puts the option's name before it.
            // A refused value is not logged.
            if (!parseInt(value)) {
                return invalidValue("int", value);
            }
            seen.events.push_back("value " + std::to_string(argument) + " " + value);
            return std::nullopt;
        },
    };
    return parse(grammar, args, sink);
}

TEST(Argparse, AttachedValuesAndClusters) {
    const Grammar grammar = smallGrammar(false);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> events;
    };
    // "--hei" is long enough to be unique, while "--he" would also fit --help. In "-iy 9" the
    // value is " 9" with its space, hence two spaces in the event.
    const Case cases[] = {
        {{"-y=5"}, {"value 1 5"}},  // "=" after a short option splits like after a long one
        {{"--hei=7"}, {"value 1 7"}},
        {{"-iy 9"}, {"flag 2", "value 1  9"}},  // the flags of a cluster run before its value
        {{"-ti"}, {"flag 3", "flag 2"}},
    };
    for (const auto& c : cases) {
        Seen seen;
        const Outcome outcome = run(grammar, c.args, seen);
        ASSERT_FALSE(outcome.error) << *outcome.error;
        EXPECT_EQ(seen.events, c.events) << testing::PrintToString(c.args);
    }
}

TEST(Argparse, HelpInsideABadClusterIsAnError) {
    // The whole cluster is understood before any of it runs, help included.
    Seen seen;
    const Outcome bad = run(smallGrammar(false), {"-hz"}, seen);
    EXPECT_FALSE(bad.help);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(*bad.error, "argument -h/--help: ignored explicit argument 'z'");

    Seen flags;
    // Help ends the parse: "x" is no integer, yet no error follows because -y is not reached. The
    // -i before it has already run.
    const Outcome help = run(smallGrammar(false), {"-ih", "-y", "x"}, flags);
    EXPECT_TRUE(help.help);
    EXPECT_FALSE(help.error);
    EXPECT_EQ(flags.events, std::vector<std::string>{"flag 2"});
}

TEST(Argparse, NegativeNumbersAreValuesUnlessAnOptionLooksLikeOne) {
    Seen plain;
    ASSERT_FALSE(run(smallGrammar(false), {"-y", "-5", "-1.5", "-.5"}, plain).error);
    EXPECT_EQ(plain.events, std::vector<std::string>{"value 1 -5"});
    EXPECT_EQ(plain.positionals, (std::vector<std::string>{"-1.5", "-.5"}));

    // With "-2" as an option, "-5" is read as an option too, so -y is left without a value.
    Seen numeric;
    const Outcome outcome = run(smallGrammar(true), {"-y", "-5"}, numeric);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, "argument -y/--height: expected one argument");
}

TEST(Argparse, RefusedValuesAreQuotedLikePython) {
    // The quoting is that of Python's repr: a control character is escaped, and a text holding a
    // single quote is put in double quotes.
    const struct {
        std::string value;
        std::string error;
    } cases[] = {
        {"a\nb", "argument -y/--height: invalid int value: 'a\\nb'"},
        {"it's", "argument -y/--height: invalid int value: \"it's\""},
        {"\x01", "argument -y/--height: invalid int value: '\\x01'"},
    };
    for (const auto& c : cases) {
        Seen seen;
        const Outcome outcome = run(smallGrammar(false), {"-y", c.value}, seen);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(*outcome.error, c.error);
    }
}

}  // namespace
}  // namespace ikm::argparse
