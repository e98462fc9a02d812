/*
 * Describes the two tools to the client, checks what an agent passes to them and turns outcomes
 * into tool results. For point, pointArguments makes the request before the screen is touched and
 * pointResult puts the outcome into words and images. recentShotsResult does its whole job itself:
 * it finds the folder, lists the shots and attaches the pictures of one. Bad arguments and
 * failures come back as results marked isError, with a text the agent can act on. No state is kept
 * here between calls.
 */
#include "mcp/tools.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "mcp/pictures.hpp"
#include "mcp/recent.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "store/writer.hpp"

namespace peekaroo::mcp {

namespace {

constexpr std::size_t longestQuestion = 200;  // characters: a line or two on the hint
// In seconds. These bounds go into the schema and are checked again in pointArguments, so a client
// that ignores the schema is still held to them.
constexpr int longestWait = 3600;
constexpr int shortestWait = 10;
// The upper bound for limit, in the schema and in the check alike; the next constant is the
// default.
constexpr int mostShotsListed = 50;
constexpr int shotsListed = 10;
// A marked-up shot holds a close-up per spot; a result holds no more.
constexpr int mostPictures = 10;

Json textContent(std::string text) {
    return {{"type", "text"}, {"text", std::move(text)}};
}

// The error mark is added only on failure; a result without it counts as a success.
Json toolResult(Json content, bool failed = false) {
    Json result = {{"content", std::move(content)}};
    if (failed) result["isError"] = true;
    return result;
}

// \"/shots/a/full.png\" gives \"full.png\"; a path without a slash comes back whole.
std::string fileName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One picture as image content, or a line saying why it is missing.
Json imageContent(std::string_view name, const Result<std::string>& bytes) {
    // A picture that cannot be read or prepared becomes a text entry, so the rest of the result
    // still reaches the agent.
    if (!bytes)
        return textContent(std::string(name) + " could not be attached: " + bytes.error().message);
    auto picture = pictureForResult(*bytes);
    if (!picture)
        return textContent(std::string(name) +
                           " could not be attached: " + picture.error().message);
    // What is encoded is the PNG that pictureForResult returns, not the bytes of the file, so the
    // type is the same for every picture.
    return {{"type", "image"}, {"data", base64(picture->png)}, {"mimeType", "image/png"}};
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. \"né\" is
// three bytes, 6E C3 A9; A9 is skipped and the count is 2. Counting bytes would allow shorter
// questions in some languages than in others.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// The schemas take their limits from the constants above, but nothing here enforces them: a new
// property or bound must also go into pointArguments or recentShotsResult, which refuse keys they
// do not know.
Json toolList() {
    Json point = {
        {"name", "point"},
        {"title", "Ask the person to point"},
        {"description",
         "Ask the person at this computer to show you something on their screen. Their screen "
         "freezes and dims, with your name and your question on a hint line; they drag a "
         "rectangle over what they mean (with markup: mark several spots and type a note on "
         "each). The person must drag: nothing is taken without it, and they may refuse with "
         "Escape, in which case the result says they declined. Use it when you need to see "
         "something on their screen that you cannot know or would otherwise guess: which "
         "button, which error, what looks wrong. The result holds the shot's description "
         "(time, region, app and window, the text read from the selection), the close-up(s) "
         "and the whole screen as images, and the paths of the files."},
        {"inputSchema",
         {{"type", "object"},
          {"properties",
           {{"question",
             {{"type", "string"},
              {"minLength", 1},
              {"maxLength", longestQuestion},
              {"description",
               "What you want them to show, shown on their frozen screen: a line or two, e.g. "
               "\"Show me the button that looks wrong\""}}},
            {"markup",
             {{"type", "boolean"},
              {"default", false},
              {"description",
               "true: they mark several spots and type a note on each, instead of one "
               "rectangle"}}},
            {"timeoutSeconds",
             {{"type", "integer"},
              {"minimum", shortestWait},
              {"maximum", longestWait},
              {"default", defaultPointTimeout.count()},
              {"description",
               "How long to wait for them; then the frozen screen goes away and nothing is "
               "taken"}}}}},
          {"required", Json::array({"question"})},
          {"additionalProperties", false}}},
        {"annotations",
         {{"title", "Ask the person to point"},
          {"readOnlyHint", true},
          {"destructiveHint", false},
          {"idempotentHint", false},
          {"openWorldHint", false}}}};
    // Takes no required property: called with no arguments, it lists the default number of shots
    // and shows the newest.
    Json recent = {
        {"name", "recent_shots"},
        {"title", "The person's recent shots"},
        {"description",
         "The shots the person took on their own with Peekaroo (its shortcut or the peekaroo "
         "command), newest first: when, the region, the app and window, the notes on marked "
         "spots and the text read from each. The newest shot's pictures (or those of the one "
         "named by time) come as images. Use it when they say \"look at what I just pointed "
         "at\" or mention a shot without pasting its path. It never takes the screen: only "
         "shots the person made by dragging are there."},
        {"inputSchema",
         {{"type", "object"},
          {"properties",
           {{"time",
             {{"type", "string"},
              {"description",
               "The shot whose pictures to show, by its time as listed (\"2025-03-07 "
               "14:25:01\") or its folder's name (\"2025-03-07-142501\"); the newest when "
               "left out"}}},
            {"limit",
             {{"type", "integer"},
              {"minimum", 1},
              {"maximum", mostShotsListed},
              {"default", shotsListed},
              {"description", "How many shots to list"}}}}},
          {"additionalProperties", false}}},
        {"annotations",
         {{"title", "The person's recent shots"},
          {"readOnlyHint", true},
          {"destructiveHint", false},
          {"idempotentHint", true},
          {"openWorldHint", false}}}};
    return {{"tools", Json::array({std::move(point), std::move(recent)})}};
}

// Must agree with the names in toolList. The server runs point for \"point\" and recent_shots for
// every other name accepted here, so a third tool needs a branch there as well.
bool isTool(std::string_view name) {
    return name == "point" || name == "recent_shots";
}

Json failedResult(std::string_view text) {
    return toolResult(Json::array({textContent(std::string(text))}), true);
}

// Fills a request from the agent's arguments or says what is wrong with them in words meant for
// the agent. Only the question is required; markup and the time limit keep their defaults when
// left out. The arguments must be an object, which the server has made sure of.
Result<PointRequest> pointArguments(const Json& arguments, std::string clientName) {
    PointRequest request;
    request.clientName = std::move(clientName);
    request.timeout = defaultPointTimeout;
    // An unknown key is refused and named, so a misspelt option is not silently dropped.
    for (const auto& [key, value] : arguments.items())
        if (key != "question" && key != "markup" && key != "timeoutSeconds")
            return fail("point takes question, markup and timeoutSeconds, not " + key);
    auto question = arguments.find("question");
    if (question == arguments.end() || !question->is_string())
        return fail("point needs a question (a string) to show the person");
    request.question = question->get<std::string>();
    // Counts line feeds plus one: \"a\\nb\" is two lines and passes, while \"a\\nb\\n\" counts as
    // three and is refused.
    std::size_t lines = 1 + std::count(request.question.begin(), request.question.end(), '\n');
    if (request.question.find_first_not_of(" \t\r\n") == std::string::npos)
        return fail("the question is empty; say what you want the person to show");
    if (characters(request.question) > longestQuestion || lines > 2)
        return fail("the question must fit a line or two (at most " +
                    std::to_string(longestQuestion) + " characters); say it shorter");
    if (auto markup = arguments.find("markup"); markup != arguments.end()) {
        if (!markup->is_boolean()) return fail("markup must be true or false");
        request.markup = markup->get<bool>();
    }
    if (auto timeout = arguments.find("timeoutSeconds"); timeout != arguments.end()) {
        // The type is tested first and the range before the conversion, so a number too large for
        // an int never reaches get<int>. 10 and 3600 pass; 9, 3601 and 30.0 do not, the last
        // because it is not an integer in JSON.
        if (!timeout->is_number_integer() || *timeout < shortestWait || *timeout > longestWait)
            return fail("timeoutSeconds must be a whole number from " +
                        std::to_string(shortestWait) + " to " + std::to_string(longestWait));
        request.timeout = std::chrono::seconds(timeout->get<int>());
    }
    return request;
}

// Puts each way a request can end into a result. The reason comes from the call's token, since the
// outcome itself says only that the overlay was cancelled, not why.
Json pointResult(const Result<PointOutcome>& outcome, CancelToken::Why cancelled,
                 const PointRequest& request) {
    if (!outcome)
        return failedResult("Could not ask the person to point: " + outcome.error().message);
    PointOutcome::Kind what = outcome->what;
    // Only a cancelled outcome is renamed. A shot that arrives just as the time runs out stays a
    // shot and is delivered.
    if (what == PointOutcome::Kind::cancelled && cancelled == CancelToken::Why::timeout)
        what = PointOutcome::Kind::timedOut;
    switch (what) {
        // Declining is an answer and not a failure, so this result carries no error mark; the
        // busy, timed-out and cancelled ones do.
        case PointOutcome::Kind::declined:
            return toolResult(Json::array({textContent(
                "The person declined to point (they pressed Escape or the right mouse button); "
                "nothing was taken. Ask them in words instead, and do not ask them to point "
                "again unless they want to.")}));
        case PointOutcome::Kind::busy:
            return failedResult(
                "The person is already pointing for another request; nothing was taken. Wait "
                "for that answer before asking again.");
        case PointOutcome::Kind::timedOut:
            return failedResult("The person did not point within " +
                                std::to_string(request.timeout.count()) +
                                " seconds; the frozen screen went away and nothing was taken.");
        case PointOutcome::Kind::cancelled:
            return failedResult("The request was cancelled; nothing was taken.");
        // The only case that leaves the switch; what follows may rely on there being a shot.
        case PointOutcome::Kind::shot:
            break;
    }
    const WrittenShot& shot = outcome->shot;
    Json content = Json::array({textContent(withLineFeeds(shot.text))});
    std::string files = "Files of this shot:\n- shot.md: " + shot.textPath;
    // Names every picture, including those that are not attached below, so the agent can still
    // open them by path.
    for (const std::string& path : shot.pictures) files += "\n- " + fileName(path) + ": " + path;
    content.push_back(textContent(std::move(files)));
    // The whole screen (last) always; of many close-ups, the first ones.
    std::vector<std::string> attached = shot.pictures;
    // Cuts from the middle and keeps the last entry. Of 13 pictures, positions 9 to 11 are erased:
    // the first nine and the last remain, ten in all. With ten or fewer the list is left alone,
    // which also keeps the range valid for an empty one.
    if (attached.size() > std::size_t(mostPictures))
        attached.erase(attached.begin() + (mostPictures - 1), attached.end() - 1);
    for (const std::string& path : attached)
        content.push_back(imageContent(fileName(path), readWholeFile(path)));
    return toolResult(std::move(content));
}

// Works out the folder from the settings at each call and leaves the rest to the overload that
// takes a folder.
Json recentShotsResult(const Json& arguments) {
    auto folder = shotsFolder(loadSettings());
    if (!folder) return failedResult("There is no folder for shots: " + folder.error().message);
    return recentShotsResult(arguments, *folder);
}

namespace {

// One shot's entry in the list: a line with its time and the path of its shot.md, then an indented
// line for each thing known. The folder's name stands in when shot.md gave no time, and both forms
// are accepted back as the time argument.
std::string listed(const StoredShot& stored, const ShotSummary& s) {
    std::string text = "- " + (s.when.empty() ? stored.name : s.when) + ": " +
                       joinPath({stored.folder, "shot.md"});
    auto add = [&text](std::string_view label, const std::string& value) {
        // Unknown values leave no empty label behind.
        if (value.empty()) return;
        text += "\n  ";
        text += label;
        // Text read from the screen may run over many lines; each stays
        // inside this shot's entry.
        for (char c : value) {
            text += c;
            // Four spaces after each line feed put further lines deeper than the labels, which
            // have two, so text from the screen cannot pass for a label or a new entry.
            if (c == '\n') text += "    ";
        }
    };
    add("App: ", s.app);
    add("Window: ", s.window);
    add("Region in full.png (pixels): ", s.region);
    add("Text in the close-up: ", s.text);
    for (const SpotSummary& spot : s.spots) {
        std::string label = "Spot " + std::to_string(spot.number);
        add(label + " region in full.png: ", spot.region);
        add(label + " app: ", spot.app);
        add(label + " window: ", spot.window);
        // A missing note is spelled out, since add would leave the line away and the agent could
        // not tell that the person wrote none.
        add(label + " note: ", spot.note.empty() ? std::string("none") : spot.note);
        add(label + " text: ", spot.text);
    }
    return text;
}

// "2025-03-07 14:25:01" and "2025-03-07-142501" both name that second's
// first shot; a folder's full name names exactly it.
bool names(std::string_view wanted, const std::string& folderName) {
    if (wanted == folderName) return true;
    std::string asName(wanted);
    // A listed time is 19 characters, but so is a folder name such as \"2025-03-07-142501-2\"; the
    // space at position 10 tells them apart. \"2025-03-07 14:25:01\" becomes \"2025-03-07\",
    // \"-\", \"14\", \"25\", \"01\", that is \"2025-03-07-142501\". The length test also keeps the
    // substr calls in range.
    if (asName.size() == 19 && asName[10] == ' ') {
        asName = asName.substr(0, 10) + "-" + asName.substr(11, 2) + asName.substr(14, 2) +
                 asName.substr(17, 2);
    }
    return asName == folderName;
}

}  // namespace

// Answers in a fixed order: the list, the chosen shot's shot.md, then its pictures. Arguments are
// all checked before the folder is opened.
Json recentShotsResult(const Json& arguments, const std::string& folder) {
    int limit = shotsListed;
    std::string wanted;
    for (const auto& [key, value] : arguments.items()) {
        if (key == "limit") {
            // As with the time limit of point, type and range are tested before the conversion to
            // int.
            if (!value.is_number_integer() || value < 1 || value > mostShotsListed)
                return failedResult("limit must be a whole number from 1 to " +
                                    std::to_string(mostShotsListed));
            limit = value.get<int>();
        } else if (key == "time") {
            if (!value.is_string()) return failedResult("time must be a string");
            wanted = value.get<std::string>();
        } else {
            return failedResult("recent_shots takes time and limit, not " + key);
        }
    }
    auto shelf = ShotShelf::open(folder);
    // A folder that cannot be opened is treated like an empty one, and the answer is an ordinary
    // result. Past the next test the list is not empty, so shelf is known to hold a value and may
    // be dereferenced.
    std::vector<std::string> all = shelf ? shelf->names() : std::vector<std::string>{};
    if (all.empty())
        return toolResult(Json::array(
            {textContent("The person has taken no shots yet (none are kept in " + folder +
                         "). They take one with Peekaroo's shortcut; or ask them with point.")}));

    std::string shown = all.front();
    // An empty time counts as none and shows the newest shot.
    if (!wanted.empty()) {
        // Searches all the shots and not just those within limit, so an older shot can be shown
        // although the list below does not reach it.
        auto found = std::find_if(all.begin(), all.end(),
                                  [&](const std::string& name) { return names(wanted, name); });
        if (found == all.end())
            return failedResult("No shot has the time " + wanted +
                                "; call recent_shots without time to list them.");
        shown = *found;
    }

    std::string list = "The person's shots, newest first (" + std::to_string(all.size()) +
                       " kept in " + folder + "):";
    int count = 0;
    for (const std::string& name : all) {
        // With a limit of 2 the counts 0 and 1 pass and 2 ends the loop. A shot that cannot be
        // read is skipped but has already been counted.
        if (count++ == limit) break;
        auto stored = shelf->read(name);
        if (!stored) continue;
        list += "\n";
        list += listed(*stored, summarize(stored->text));
    }
    Json content = Json::array({textContent(std::move(list))});

    // Read again on its own, as the chosen shot may lie outside the list. Here a failure ends the
    // call, because there would be nothing to show; in the list it costs one entry.
    auto stored = shelf->read(shown);
    if (!stored)
        return failedResult("Could not read the shot " + shown + ": " + stored.error().message);
    content.push_back(textContent("The pictures below are of the shot " + shown +
                                  "; its shot.md:\n\n" + withLineFeeds(stored->text)));
    std::vector<std::string> pictures = {"crop.png"};
    ShotSummary summary = summarize(stored->text);
    // Stops at nine names to leave room for full.png: crop.png, at most eight close-ups of spots,
    // and the whole screen make ten. A spot whose number is not above 0 has no file name to build
    // and is passed over.
    for (const SpotSummary& spot : summary.spots)
        if (spot.number > 0 && int(pictures.size()) < mostPictures - 1)
            pictures.push_back("crop-" + std::to_string(spot.number) + ".png");
    pictures.push_back("full.png");
    for (const std::string& file : pictures)
        content.push_back(imageContent(file, shelf->picture(shown, file)));
    return toolResult(std::move(content));
}

}  // namespace peekaroo::mcp
