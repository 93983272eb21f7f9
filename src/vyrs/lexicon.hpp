// The word tables of the local question detector and the word- and phrase-level tests on one
// sentence. Every row is lower-case ASCII without apostrophes, matching what `tokenize_words`
// (vyrs/turns.hpp) produces; matching is exact equality of words or of whole-word sequences.
//
//   AnalyzedSentence s = analyze_sentence(sentence.text);   // words, comma flags, padded text
//   if (contains_phrase(s, kLogisticsPhrases)) ...          // " can you hear me " inside s.padded
//   auto lead = lead_word(s);                               // skips "so", "okay", names before a comma
//
// Thread safety: constant tables and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::vyrs {

// Question words, English.
inline constexpr auto kEnglishQuestionWords = std::to_array<std::string_view>({
    "why", "who", "how", "what", "whys", "whos", "whom", "when", "hows", "howd", "whats", "whose",
    "whens", "where", "which", "howre", "wheres"
});
static_assert(kEnglishQuestionWords.size() == 17);

// Question words, Tagalog.
inline constexpr auto kTagalogQuestionWords = std::to_array<std::string_view>({
    "ano", "anu", "pano", "sino", "saan", "ilan", "alin", "anong", "anung", "paano", "bakit", "kelan",
    "saang", "ilang", "aling", "gaano", "sinong", "kanino", "kailan", "nasaan", "papaano", "magkano",
    "kumusta", "kamusta"
});
static_assert(kTagalogQuestionWords.size() == 24);

// Auxiliaries that open an inverted question.
inline constexpr auto kAuxiliaries = std::to_array<std::string_view>({
    "do", "is", "am", "did", "are", "was", "can", "may", "has", "had", "does", "were", "will", "have",
    "must", "could", "would", "shall", "might", "should", "pwede", "meron", "puwede", "mayroon"
});
static_assert(kAuxiliaries.size() == 24);

// Fillers, back-channel words and greetings that carry no question.
inline constexpr auto kFillerWords = std::to_array<std::string_view>({
    "uh", "uhh", "um", "umm", "uhm", "er", "erm", "ah", "ahh", "oh", "ohh", "mm", "mmm", "hm", "hmm",
    "hmmm", "mhm", "mmhmm", "huh", "yeah", "yah", "yep", "yup", "yes", "ok", "okay", "okey", "alright",
    "aight", "right", "sure", "cool", "nice", "great", "perfect", "awesome", "exactly", "thanks",
    "thank", "hello", "hi", "hey", "well", "like", "anyway", "anyways", "actually", "basically",
    "literally", "sige", "oo", "opo", "oho", "ayun", "ayan", "ganun", "ganon", "eh", "ha", "ay", "naku",
    "uy", "wow", "okie", "yeh", "yea"
});
static_assert(kFillerWords.size() == 66);

// Function words of both languages; not content.
inline constexpr auto kStopWords = std::to_array<std::string_view>({
    "a", "an", "the", "and", "or", "but", "so", "if", "then", "than", "that", "thats", "this", "these",
    "those", "there", "theres", "here", "i", "im", "ive", "ill", "id", "you", "youre", "youve", "youll",
    "u", "we", "weve", "well", "were", "they", "theyre", "he", "hes", "she", "shes", "it", "its", "me",
    "him", "her", "us", "them", "my", "your", "his", "our", "their", "mine", "yours", "is", "am", "are",
    "was", "be", "been", "being", "do", "does", "did", "done", "have", "has", "had", "will", "would",
    "can", "could", "shall", "should", "may", "might", "must", "to", "of", "in", "on", "at", "for",
    "with", "from", "by", "about", "as", "into", "over", "up", "down", "out", "off", "per", "via",
    "not", "no", "yes", "very", "too", "also", "just", "now", "again", "ang", "ng", "nang", "nga", "sa",
    "na", "ay", "mga", "ko", "mo", "niya", "nila", "namin", "natin", "ninyo", "nyo", "niyo", "kayo",
    "siya", "ako", "ikaw", "ka", "tayo", "kami", "sila", "yung", "ung", "iyong", "ito", "iyan", "iyon",
    "yan", "yun", "dito", "diyan", "doon", "po", "ba", "kung", "para", "kay", "ni", "si", "naman",
    "lang", "din", "rin", "daw", "raw", "pala", "pa", "man", "pero", "kaya", "mong", "kong", "nating",
    "akong"
});
static_assert(kStopWords.size() == 161);

// Words skipped before the word a sentence really begins with.
inline constexpr auto kLeadInWords = std::to_array<std::string_view>({
    "and", "so", "but", "ok", "okay", "now", "then", "also", "oh", "um", "uh", "uhm", "mm", "hmm",
    "anyway", "anyways", "alright", "well", "sorry", "yeah", "yep", "actually", "basically", "like",
    "hey", "hi", "hello", "great", "perfect", "cool", "nice", "thanks", "sige", "pero", "tapos", "eh",
    "ah", "ayun", "oo", "quick", "question", "just", "curious", "no", "yes", "right", "please"
});
static_assert(kLeadInWords.size() == 47);

// Call logistics (audio, screen, start), anywhere in the sentence.
inline constexpr auto kLogisticsPhrases = std::to_array<std::string_view>({
    "can you hear me", "can you hear us", "can u hear me", "can you hear my", "do you hear me",
    "do you hear us", "can everyone hear", "is everyone hearing", "am i audible", "is my audio",
    "is my mic", "is the audio", "can you see my screen", "can you see the screen",
    "can you see my slides", "are you there", "are you still there", "can you share your screen",
    "can you unmute", "youre muted", "you are muted", "muted ka", "naririnig mo ba",
    "naririnig niyo ba", "naririnig nyo ba", "naririnig ba", "nakikita mo ba", "nakikita niyo ba",
    "nakikita nyo ba", "nakikita ba", "andyan ka pa", "nandyan ka pa", "hear me now", "audio ok",
    "audio okay", "hear me", "hear us", "see my screen", "see the screen", "see my slides",
    "screen showing", "screen is showing", "shall we get started", "should we get started",
    "can we get started", "shall we start", "should we start"
});
static_assert(kLogisticsPhrases.size() == 47);

// Small talk, at the end of the sentence.
inline constexpr auto kSmallTalkPhrases = std::to_array<std::string_view>({
    "how are you", "how are we", "how are things", "hows it going", "how is it going", "hows your day",
    "how was your weekend", "hows your weekend", "how have you been", "hows the weather", "whats up",
    "whats new", "long time no see", "kumusta ka", "kumusta kayo", "kumusta na", "kamusta ka",
    "kamusta kayo", "kamusta na", "kumusta ang weekend", "how is everyone", "hows everyone",
    "did you have a good weekend"
});
static_assert(kSmallTalkPhrases.size() == 23);

// The speaker checking that the listener follows, at the end of the sentence.
inline constexpr auto kCheckInPhrases = std::to_array<std::string_view>({
    "make sense", "makes sense", "any questions", "any question", "questions so far", "is that clear",
    "is it clear", "are we clear", "clear ba", "clear so far", "gets ba", "gets mo ba", "gets niyo ba",
    "gets nyo ba", "naiintindihan mo ba", "naiintindihan niyo ba", "nakuha mo ba", "nakuha niyo ba",
    "am i making sense", "are you following", "still with me", "sounds good", "is that ok",
    "is that okay", "ok lang ba", "ayos ba", "know what i mean", "you following me", "with me so far",
    "other questions", "any other question", "else have questions", "else have any questions",
    "have any questions"
});
static_assert(kCheckInPhrases.size() == 34);

// The speaker talking to themself, at the end of the sentence.
inline constexpr auto kSelfTalkEndings = std::to_array<std::string_view>({
    "what was i saying", "what am i saying", "where was i", "whats the word", "what do you call it",
    "what do you call this", "what do i call", "anong tawag", "ano nga ulit", "ano nga yun",
    "ano nga ba", "let me think", "saan na ako", "ano na nga", "did i want to say",
    "was i going to say"
});
static_assert(kSelfTalkEndings.size() == 16);

// The speaker talking to themself, from the lead word on.
inline constexpr auto kSelfTalkOpeners = std::to_array<std::string_view>({
    "where did i put", "where did i leave", "where did i save", "what did i want to",
    "what was i going to"
});
static_assert(kSelfTalkOpeners.size() == 5);

// Rhetorical questions, anywhere in the sentence.
inline constexpr auto kRhetoricalPhrases = std::to_array<std::string_view>({
    "who would have thought", "what could go wrong", "why do i say that", "bakit ko sinasabi"
});
static_assert(kRhetoricalPhrases.size() == 4);

// Rhetorical openings, from the lead word on.
inline constexpr auto kRhetoricalOpeners = std::to_array<std::string_view>({
    "guess what", "you know what", "you know why"
});
static_assert(kRhetoricalOpeners.size() == 3);

// The speaker announcing what they will do, from the lead word on.
inline constexpr auto kSelfActionOpeners = std::to_array<std::string_view>({
    "let me explain", "let me show", "let me share", "let me walk", "let me check", "let me pull",
    "let me go over", "let me take", "let me run", "let me start", "ill explain", "ill show you",
    "ill share", "ill send", "ill walk", "ill take you", "i can explain", "i will explain",
    "im going to explain", "im going to show", "im going to share", "ipapaliwanag ko", "ipapakita ko",
    "sagutin ko", "ako na ang", "hold on"
});
static_assert(kSelfActionOpeners.size() == 26);

// Asking for a moment, anywhere in the sentence.
inline constexpr auto kWaitPhrases = std::to_array<std::string_view>({
    "give me a second", "give me a moment", "give me a sec", "sandali lang", "teka lang", "wait lang"
});
static_assert(kWaitPhrases.size() == 6);

// Requests for information: from the lead word on, or anywhere together with a polite marker.
inline constexpr auto kRequestPhrases = std::to_array<std::string_view>({
    "walk us through", "walk me through", "walk through", "tell us", "tell me", "explain", "describe",
    "give us", "give me", "share with us", "share with me", "let us know", "let me know", "show me",
    "show us", "elaborate", "expand on", "clarify", "summarize", "summarise", "compare", "define",
    "go over", "go through", "run me through", "run us through", "take me through", "take us through",
    "talk me through", "talk us through", "talk about", "break down", "break it down",
    "help me understand", "help us understand", "remind me", "remind us", "introduce yourself",
    "list the", "list all", "list some", "list a few", "list your", "outline the", "outline your",
    "outline how", "id like to know", "i want to know", "i need to know", "we want to know",
    "we need to know", "wed like to know", "id like to hear", "id like to understand",
    "id love to hear", "id love to know", "wed love to hear", "i want to understand",
    "we want to understand", "im curious", "i am curious", "i wonder", "im wondering",
    "i was wondering", "we were wondering", "pakipaliwanag", "paki explain", "pakisabi", "pakisagot",
    "ipaliwanag mo", "ipaliwanag niyo", "ipaliwanag nyo", "sabihin mo", "sabihin niyo",
    "gusto ko malaman", "gusto naming malaman", "ikwento mo", "kwento mo"
});
static_assert(kRequestPhrases.size() == 78);

// Politeness that turns a request phrase inside a sentence into a request.
inline constexpr auto kPoliteMarkers = std::to_array<std::string_view>({
    "please", "naman", "can you", "could you"
});
static_assert(kPoliteMarkers.size() == 4);

// Openings of a statement, from the very first word.
inline constexpr auto kStatementOpeners = std::to_array<std::string_view>({
    "i", "im", "ive", "ill", "id", "we", "weve", "wed", "they", "theyve", "he", "she", "it", "its",
    "that", "thats", "this", "there", "theres", "you said", "you mentioned", "hindi ko", "di ko",
    "alam ko", "alam namin", "sabi", "sinabi", "gusto ko", "ayaw ko", "wala akong", "nagtatanong"
});
static_assert(kStatementOpeners.size() == 31);

// Tag questions, compared with a whole sentence.
inline constexpr auto kTagPhrases = std::to_array<std::string_view>({
    "ha", "ba", "dba", "huh", "diba", "tama", "right", "di ba", "is it", "ok ba", "ano ba", "tama ba",
    "isnt it", "correct", "okay ba", "hindi ba", "am i right", "tama ba yun", "tama ba yan",
    "isnt that right"
});
static_assert(kTagPhrases.size() == 20);

// Words dropped from the end, besides fillers, before an ending is compared.
inline constexpr auto kTailWords = std::to_array<std::string_view>({
    "so", "to", "po", "ba", "na", "ka", "far", "you", "all", "now", "ako", "yun", "yan", "nga", "guys",
    "then", "kayo", "dito", "ulit", "today", "doing", "again", "there", "lately", "ngayon", "everyone",
    "everybody"
});
static_assert(kTailWords.size() == 27);

// Openings of an answer that follows a question in the same turn.
inline constexpr auto kAnswerOpeners = std::to_array<std::string_view>({
    "because", "kasi", "the answer is", "its because", "thats because", "dahil"
});
static_assert(kAnswerOpeners.size() == 6);

// Words after an auxiliary that make it an inverted question at once.
inline constexpr auto kSubjectWords = std::to_array<std::string_view>({
    "i", "u", "we", "it", "he", "you", "she", "nyo", "they", "guys", "kayo", "tayo", "sila", "niyo",
    "there", "natin", "ninyo", "anyone", "anybody", "someone", "everyone", "somebody", "everybody"
});
static_assert(kSubjectWords.size() == 23);

// Determiners after an auxiliary that, with a question mark, make it an inverted question.
inline constexpr auto kDeterminerWords = std::to_array<std::string_view>({
    "the", "this", "that", "these", "those", "your", "my", "our", "their", "his", "her", "its", "all",
    "both", "any", "ang", "yung", "ung", "si", "sina"
});
static_assert(kDeterminerWords.size() == 20);

// Auxiliaries that invert a question even without a question mark.
inline constexpr auto kPlainInversionAuxiliaries = std::to_array<std::string_view>({"is", "are", "did", "does"});

// Words after "ano"/"anu" that make it interrogative when it is not the lead word.
inline constexpr auto kAnoFollowers = std::to_array<std::string_view>({
    "ba", "sa", "ng", "po", "si", "ang", "ung", "nga", "mga", "bang", "yung", "kaya", "naman"
});
static_assert(kAnoFollowers.size() == 13);

// Particles whose presence as whole words lets a tag phrase ask without a question mark.
inline constexpr auto kTagParticles = std::to_array<std::string_view>({"ba", "diba", "dba", "di ba"});

// Whether `word` is a row of `table`.
[[nodiscard]] bool in_table(std::span<const std::string_view> table, std::string_view word);

// One sentence cut into words, as the classifier examines it.
struct AnalyzedSentence {
  std::vector<std::string> words;  // as tokenize_words gives them
  std::vector<bool> comma_after;   // per word: a comma followed it
  std::string padded;              // " " + words joined by " " + " "
  std::vector<std::size_t> word_at;  // per word: its first byte in `padded`
};

// Tokenizes `text` (a normalised sentence) into an AnalyzedSentence.
[[nodiscard]] AnalyzedSentence analyze_sentence(std::string_view text);
// An AnalyzedSentence of given words (no commas).
[[nodiscard]] AnalyzedSentence analyze_words(std::vector<std::string> words, std::vector<bool> comma_after);

struct LeadWord {
  std::size_t index = 0;
  std::string_view word;
};
// The word the sentence really begins with: lead-in words skipped; a word followed by a comma that
// is not a question opener gives way to a question opener right after it. None when every word is a
// lead-in word.
[[nodiscard]] std::optional<LeadWord> lead_word(const AnalyzedSentence& s);

// A padded row occurs in the padded text.
[[nodiscard]] bool contains_phrase(const AnalyzedSentence& s, std::span<const std::string_view> table);
// The words, with fillers and tail words dropped one by one from the end, end with a row.
[[nodiscard]] bool ends_with_phrase(const AnalyzedSentence& s, std::span<const std::string_view> table);
// The words from the lead word on begin with a row; false without a lead word.
[[nodiscard]] bool lead_starts_with_phrase(const AnalyzedSentence& s, std::span<const std::string_view> table);
// The sentence begins, from its very first word, with a statement opener.
[[nodiscard]] bool starts_with_statement_opener(const AnalyzedSentence& s);

// A stop word or a question word of either language.
[[nodiscard]] bool is_stop_or_question_word(std::string_view word);
// A question word of either language or an auxiliary.
[[nodiscard]] bool is_question_opener(std::string_view word);
// Neither a stop word, a question word nor a filler.
[[nodiscard]] bool is_content_word(std::string_view word);

// The whole sentence is a tag phrase ("right", "di ba", "isnt it").
[[nodiscard]] bool is_tag_phrase(const AnalyzedSentence& s);
// Every word is a filler or a stop word.
[[nodiscard]] bool is_all_filler_or_stop(const AnalyzedSentence& s);
// The lead word is an English question word.
[[nodiscard]] bool is_wh_start(const AnalyzedSentence& s);
// The lead word is an auxiliary inverted with what follows it ("is john coming", "can this work?").
[[nodiscard]] bool is_aux_inversion(const AnalyzedSentence& s, bool has_question_mark);
// A Tagalog question word of four to seven letters, or "ano"/"anu" used as one.
[[nodiscard]] bool has_tagalog_interrogative(const AnalyzedSentence& s);
// "ba", "dba", "diba", "di ba", or a closing "kaya".
[[nodiscard]] bool has_tagalog_particle(const AnalyzedSentence& s);
// Any question word of either language, or a Tagalog particle.
[[nodiscard]] bool has_question_word(const AnalyzedSentence& s);
// The lead word exists and is a question opener.
[[nodiscard]] bool lead_is_question_opener(const AnalyzedSentence& s);
// A bare question word with at most one content word near it ("why", "and how come").
[[nodiscard]] bool is_bare_wh_followup(const AnalyzedSentence& s, std::size_t content_words);
// The current sentence is a question and the next one opens like its answer ("because ...").
[[nodiscard]] bool starts_with_answer(bool current_is_question, const AnalyzedSentence* next);

}  // namespace olvarn::vyrs
