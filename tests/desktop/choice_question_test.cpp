// The page's questions with their own buttons, as the native dialog reads
// them (no display needed).
#include <gtest/gtest.h>

#include "shell/desktop/choice_question.h"

using namespace tervanholt::shell::desktop;

namespace {

// A complete, valid question. "cancel" and "default" refer to buttons by id, not by label or
// position.
const std::string kClose =
    R"({"message":"A recording is running. Close Tervanholt?","detail":"Stop and save finishes it.",)"
    R"("buttons":[{"id":"cancel","label":"Cancel"},{"id":"keep","label":"Keep for recovery"},)"
    R"({"id":"stop","label":"Stop and save"}],"cancel":"cancel","default":"cancel"})";

}  // namespace

TEST(ChoiceQuestion, ReadsThePagesQuestionWithItsButtonsInOrder) {
  auto q = read_choice_question(kClose, CHOICE_MARK);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->message, "A recording is running. Close Tervanholt?");
  EXPECT_EQ(q->detail, "Stop and save finishes it.");
  ASSERT_EQ(q->buttons.size(), 3u);
  EXPECT_EQ(q->buttons[2].id, "stop");
  EXPECT_EQ(q->buttons[2].label, "Stop and save");
  // The ids are resolved to positions in the button list: "cancel" is the first button, so both
  // indexes are 0.
  EXPECT_EQ(q->cancel, 0u);
  EXPECT_EQ(q->default_button, 0u);
  // The detail may be left out.
  auto bare = read_choice_question(R"({"message":"m","buttons":[{"id":"ok","label":"OK"}],"cancel":"ok","default":"ok"})",
                                   CHOICE_MARK);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->detail, "");
}

TEST(ChoiceQuestion, OnlyTheButtonMarkedDestructiveIsShownSo) {
  auto q = read_choice_question(
      R"({"message":"Delete 2 recordings?","buttons":[{"id":"cancel","label":"Cancel"},)"
      R"({"id":"delete","label":"Delete","style":"destructive"},{"id":"keep","label":"Keep","style":"suggested"},)"
      R"({"id":"later","label":"Later","style":null}],"cancel":"cancel","default":"cancel"})",
      CHOICE_MARK);
  ASSERT_TRUE(q);
  std::vector<bool> destructive;
  for (const auto& b : q->buttons) destructive.push_back(b.destructive);
  // Only the exact style "destructive" sets the flag. A missing style, null and an unknown word
  // such as "suggested" are accepted and leave it false, whereas a style that is not text, like
  // true in the next test, rejects the whole question.
  EXPECT_EQ(destructive, (std::vector<bool>{false, true, false, false}));
}

TEST(ChoiceQuestion, AnOrdinaryOrMalformedPromptStaysAnOrdinaryPrompt) {
  // One valid button shared by the cases, so that each question built from it breaks a single
  // rule.
  const std::string button = R"({"id":"a","label":"A"})";
  // The first two have a valid question but not the full mark, so a shortened mark does not count.
  // The others have the mark and a bad message: no JSON, no object, no buttons, a cancel or
  // default naming no button, a repeated id, an empty message, a label that is a number or empty,
  // and a style that is not text. The last two go over limits: five buttons, where four are
  // accepted above, and a message of 5000 characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kClose, ""},                 // an ordinary prompt's default text
      {kClose, "tervanholt-choic"},
      {"Your name?", std::string(CHOICE_MARK)},
      {"[1,2]", std::string(CHOICE_MARK)},
      {R"({"message":"m","buttons":[],"cancel":"a","default":"a"})", std::string(CHOICE_MARK)},
      {R"({"message":"m","buttons":[)" + button + R"(],"cancel":"b","default":"a"})", std::string(CHOICE_MARK)},
      {R"({"message":"m","buttons":[)" + button + R"(],"cancel":"a","default":"b"})", std::string(CHOICE_MARK)},
      {R"({"message":"m","buttons":[)" + button + "," + button + R"(],"cancel":"a","default":"a"})", std::string(CHOICE_MARK)},
      {R"({"message":"","buttons":[)" + button + R"(],"cancel":"a","default":"a"})", std::string(CHOICE_MARK)},
      {R"({"message":"m","buttons":[{"id":"a","label":7}],"cancel":"a","default":"a"})", std::string(CHOICE_MARK)},
      {R"({"message":"m","buttons":[{"id":"a","label":""}],"cancel":"a","default":"a"})", std::string(CHOICE_MARK)},
      {R"({"message":"m","buttons":[{"id":"a","label":"A","style":true}],"cancel":"a","default":"a"})", std::string(CHOICE_MARK)},
      {R"({"message":"m","buttons":[{"id":"a","label":"A"},{"id":"b","label":"B"},{"id":"c","label":"C"},)"
       R"({"id":"d","label":"D"},{"id":"e","label":"E"}],"cancel":"a","default":"a"})",
       std::string(CHOICE_MARK)},
      {R"({"message":")" + std::string(5000, 'x') + R"(","buttons":[)" + button + R"(],"cancel":"a","default":"a"})",
       std::string(CHOICE_MARK)},
  };
  for (const auto& [message, mark] : cases) {
    // The message is cut to 120 characters so that the 5000-character case does not flood the
    // failure output.
    EXPECT_FALSE(read_choice_question(message, mark)) << message.substr(0, 120) << " / " << mark;
  }
}

TEST(ChoiceQuestion, EachButtonGetsAMnemonicOfItsOwn) {
  // The underscore goes before the letter that becomes the shortcut. C, K and S differ, so each
  // label keeps its first letter.
  EXPECT_EQ(mnemonic_labels({"Cancel", "Keep for recovery", "Stop and save"}),
            (std::vector<std::string>{"_Cancel", "_Keep for recovery", "_Stop and save"}));
  // Letters are claimed in order and without regard to case: Save takes S, Stop moves on to t, and
  // Ss finds both its letters taken and stays without a mnemonic.
  EXPECT_EQ(mnemonic_labels({"Save", "Stop", "Ss"}), (std::vector<std::string>{"_Save", "S_top", "Ss"}));
  // A label's own underscore is text, not a mnemonic; letters beyond ASCII are passed over.
  EXPECT_EQ(mnemonic_labels({"a_b", "Über", "…"}), (std::vector<std::string>{"_a__b", "Ü_ber", "…"}));
}
