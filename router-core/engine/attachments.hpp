#pragma once
// Files sent with a message: saved into the agent's workspace under
// "uploads", and described by the text appended to the stored user message.
// The page recognises that text in a user message and shows the files apart
// from what was typed, so its form is stored data.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "store/agent.hpp"
#include "store/chat.hpp"

namespace plexa::engine {

// Files up to this size that are valid UTF-8 without a zero byte are copied
// into the message.
inline constexpr std::size_t kInlineAttachmentBytes = 100'000;

// Writes every attachment into <workspace>/uploads (never over an existing
// file: a taken name becomes "stem (1).ext", "stem (2).ext", ...) and returns
// the text to append to the message. The first failure ends the call; files
// already written stay.
base::Result<std::string> save_attachments(Engine& engine, const store::Agent& agent,
                                           const std::vector<store::Attachment>& files);

}  // namespace plexa::engine
