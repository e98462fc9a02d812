/*
 * Turns an agent's request and its answer into byte frames and back. Each reader takes the fields
 * in the order its writer put them, so the two must change together, and it checks the frame
 * before handing out a value.
 */
#include "deliver/agent.hpp"

#include "core/helper.hpp"
#include "core/paths.hpp"

namespace peekaroo {

std::string askFrame(const AgentAsk& ask) {
    FrameWriter out;
    out.text(ask.question).text(ask.clientName).u32(ask.markup ? 1 : 0);
    return out.bytes();
}

Result<AgentAsk> askOf(std::string_view frame) {
    FrameReader in(frame);
    AgentAsk ask;
    ask.question = in.text();
    ask.clientName = in.text();
    const std::uint32_t markup = in.u32();
    if (!in.ok() || markup > 1) return fail("the request to point makes no sense");
    ask.markup = markup == 1;
    return ask;
}

std::string answerFrame(const AgentAnswer& answer) {
    FrameWriter out;
    out.u32(std::uint32_t(answer.what)).text(answer.folder).text(answer.why);
    return out.bytes();
}

Result<AgentAnswer> answerOf(std::string_view frame) {
    FrameReader in(frame);
    const std::uint32_t kind = in.u32();
    AgentAnswer answer;
    answer.folder = in.text();
    answer.why = in.text();
    // The cast below is bounded by the last enumerator: 3 passes, 4 is refused. A kind added after
    // failed must take its place here.
    if (!in.ok() || kind > std::uint32_t(AgentAnswer::Kind::failed))
        return fail("the answer to the request to point makes no sense");
    answer.what = AgentAnswer::Kind(kind);
    return answer;
}

std::string agentDoorPath() {
    return joinPath({runtimeFolder(), "peekaroo-point.sock"});
}

}  // namespace peekaroo
