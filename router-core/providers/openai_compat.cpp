/*
 * Speaks chat completions over HTTP: a ChatRequest becomes a JSON POST, and the server-sent data
 * lines of the answer become StreamEvents. The provider holds only address, key and client;
 * building and reading live in openai_compat. stream_chat_completions opens the connection and
 * checks the status, then read_chat_stream loops over lines through an EventBatch. Text goes out
 * as it arrives, while tool calls wait until the stream has ended properly, because their
 * arguments come in pieces.
 */
#include "providers/openai_compat.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/json_write.hpp"
#include "providers/event_batch.hpp"
#include "providers/http_util.hpp"
#include "providers/json_util.hpp"
#include "providers/line_scan.hpp"
#include "providers/model_names.hpp"

namespace plexa::providers {

namespace {

using nlohmann::json;

// A faulty server could name an index in the billions; the pending list grows
// to the index, so a jump this far past what was seen is refused.
constexpr std::uint64_t kMaxIndexJump = 128;

// One tool call put together from fragments: a later id replaces the earlier one, while name and
// arguments grow by appending.
struct PendingCall {
  std::string id, name, arguments;
};

// Arguments travel as a string holding JSON text, not as a nested object, so a null input is sent
// as "null".
json tool_call_json(const store::ToolCall& call) {
  return json{{"id", call.id},
              {"type", "function"},
              {"function", {{"name", call.name}, {"arguments", compact(call.input)}}}};
}

// Arguments that are not JSON reach the tool as their text; arguments nested
// past the bound are refused, as every connection kind refuses them.
base::Result<json> call_input(const std::string& arguments) {
  // The trimmed copy only decides whether there is anything to parse; parsing and the text
  // fallback both see the untrimmed arguments.
  auto trimmed = base::utf8::trim(arguments);
  if (trimmed.empty()) return json::object();
  auto parsed = parse_json_or_error(arguments);
  if (parsed.ok() || base::json::is_too_deep(parsed.error())) return parsed;
  return json(arguments);
}

// A missing, negative or fractional index gives nullopt, and read_events then opens a new slot.
// The unsigned case comes first because values above the int64 range would not survive the signed
// read.
std::optional<std::uint64_t> non_negative_index(const json& fragment) {
  const json* index = member(fragment, "index");
  if (!index) return std::nullopt;
  if (index->is_number_unsigned()) return index->get<std::uint64_t>();
  if (index->is_number_integer() && index->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(index->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

OpenAiCompatProvider::OpenAiCompatProvider(std::string id, std::string label, std::string base_url,
                                           std::optional<std::string> api_key)
    : Provider(std::move(id), std::move(label)),
      base_url_(trim_trailing_slashes(std::move(base_url))),
      api_key_(api_key && !api_key->empty() ? std::move(api_key) : std::nullopt),
      client_(std::make_unique<base::HttpClient>()) {}

base::HttpRequest OpenAiCompatProvider::request(std::string method, std::string_view path) const {
  base::HttpRequest req;
  req.method = std::move(method);
  // Plain joining, so path must begin with "/"; the constructor has already cut the trailing
  // slashes of the base, and "/v1//" plus "/models" gives "/v1/models".
  req.url = base_url_ + std::string(path);
  if (api_key_) req.header("Authorization", "Bearer " + *api_key_);
  return req;
}

ProviderStatus OpenAiCompatProvider::status(std::stop_token stop) const {
  auto req = request("GET", "/models");
  req.timeout = std::chrono::seconds(5);
  // The two codes are the answers that mean a rejected key rather than a broken server.
  return probe_status(*client_, std::move(req), {401, 403}, stop);
}

base::Result<std::vector<ModelInfo>> OpenAiCompatProvider::list_models(std::stop_token stop) const {
  auto req = request("GET", "/models");
  req.timeout = std::chrono::seconds(10);
  auto value = PLEXA_TRY(fetch_json(*client_, req, stop));

  Locality locality = openai_compat::locality_of(base_url_);
  std::vector<ModelInfo> models;
  const json* data = member(value, "data");
  // A reply without a data array is an empty list, not an error; only a failed fetch or unreadable
  // JSON is one.
  if (!data || !data->is_array()) return models;
  for (const auto& element : *data) {
    auto name = string_member(element, "id");
    // An element whose id is missing or not a string is skipped, and the rest of the list is kept.
    if (!name) continue;
    ModelInfo m;
    m.provider_id = id();
    m.model = *name;
    m.display_name = *name;
    m.caps = guess_caps(*name);
    m.locality = locality;
    m.params_b = guess_params_b(*name);
    models.push_back(std::move(m));
  }
  return models;
}

base::Status OpenAiCompatProvider::chat(const std::string& model, ChatRequest request, EventSender events,
                                        std::stop_token stop) const {
  return openai_compat::stream_chat_completions(*this, model, std::move(request), std::move(events), stop);
}

namespace openai_compat {

// Judges by the text of the host alone, with no name lookup. The match is case-sensitive, and a
// host that fits no rule is Remote.
Locality locality_of(std::string_view base_url) {
  auto host = host_part(base_url);
  if (host.starts_with("localhost") || host.starts_with("127.")) return Locality::Local;
  if (host.starts_with("api.")) return Locality::Cloud;
  // The hosted routers of the presets (OpenRouter, Nous Portal).
  if (host.find("openrouter.ai") != std::string_view::npos || host.find("nousresearch") != std::string_view::npos)
    return Locality::Cloud;
  return Locality::Remote;
}

// The order of the branches decides the shape: a tool result wins over tool calls, and both win
// over images, so images on those messages are not sent.
json messages_json(const std::vector<ChatMessage>& messages) {
  json out = json::array();
  for (const auto& m : messages) {
    std::string role(store::name(m.role));
    if (m.tool_call_id) {
      out.push_back({{"role", "tool"}, {"tool_call_id", *m.tool_call_id}, {"content", m.content}});
    } else if (!m.tool_calls.empty()) {
      json calls = json::array();
      for (const auto& c : m.tool_calls) calls.push_back(tool_call_json(c));
      out.push_back({{"role", "assistant"},
                     {"content", m.content.empty() ? json(nullptr) : json(m.content)},
                     {"tool_calls", std::move(calls)}});
    } else if (!m.images.empty()) {
      json parts = json::array();
      // The text part is sent even when the text is empty, ahead of the images.
      parts.push_back({{"type", "text"}, {"text", m.content}});
      for (const auto& img : m.images)
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + img}}}});
      out.push_back({{"role", role}, {"content", std::move(parts)}});
    } else {
      out.push_back({{"role", role}, {"content", m.content}});
    }
  }
  return out;
}

// include_usage asks for a chunk with the token counts, which read_events passes on in the done
// event. Temperature and tools are left out entirely when not set, so the server's defaults apply.
json chat_body(const std::string& model, const ChatRequest& request) {
  json body = {{"messages", messages_json(request.messages)},
               {"model", model},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  if (request.temperature) body["temperature"] = base::json::temperature(*request.temperature);
  if (!request.tools.empty()) {
    json tools = json::array();
    for (const auto& t : request.tools) tools.push_back(tool_spec_json(t));
    body["tools"] = std::move(tools);
  }
  return body;
}

base::Status stream_chat_completions(const OpenAiCompatProvider& provider, const std::string& model,
                                     ChatRequest request, EventSender events, std::stop_token stop) {
  auto req = provider.request("POST", "/chat/completions");
  req.body = compact(chat_body(model, request));
  req.header("Content-Type", "application/json");
  req.max_body_bytes = kChatStreamBytes;
  auto opened = PLEXA_TRY(provider.client().open(req, stop));
  const std::string context = provider.label() + " chat " + model;
  // The status is checked before any line is read; otherwise an HTTP error body without data lines
  // would pass for an empty answer.
  auto stream = PLEXA_TRY_CTX(sse::check_status(std::move(opened), stop), context);
  sse::LineReader reader(std::make_unique<HttpChunkSource>(std::move(stream), stop));
  return read_chat_stream(reader, context, events, stop);
}

namespace {

// When before_line or send returns false, reading stops with ok, and read_chat_stream hands that
// status to batch.finish.
base::Status read_events(sse::LineReader& reader, const std::string& context, EventBatch& batch) {
  std::vector<PendingCall> pending;
  std::optional<std::uint32_t> input_tokens, output_tokens;
  bool saw_payload = false, saw_end = false;
  auto send = [&](store::StreamEvent&& e) { return batch.push(std::move(e)); };
  line_scan::Shape shape;

  while (true) {
    if (!batch.before_line(reader)) return base::ok();
    auto line = PLEXA_TRY(reader.next_line_view());
    if (!line) break;
    auto payload = sse::data_payload(*line);
    // Blank lines and keep-alive comments carry no payload and do not count towards saw_payload.
    if (!payload) continue;
    saw_payload = true;
    // The match is exact: "[DONE] " with a trailing space goes on to the JSON parser and fails
    // there.
    if (*payload == "[DONE]") {
      saw_end = true;
      break;
    }
    // Most lines carry only text; they skip building a JSON value.
    if (auto chunk = line_scan::openai_text_chunk(*payload, &shape)) {
      for (auto* text : {&chunk->reasoning_content, &chunk->reasoning})
        if (*text && !(*text)->empty())
          if (!send(store::StreamEvent::thinking(std::move(**text)))) return base::ok();
      if (chunk->content && !chunk->content->empty())
        if (!send(store::StreamEvent::delta(std::move(*chunk->content)))) return base::ok();
      // This skips the error, usage, finish_reason and tool_calls handling below, so the scanner
      // must return nothing for a line where one of those matters.
      continue;
    }
    auto value = PLEXA_TRY(parse_json_or_error(*payload));
    // Checked before choices, since an error chunk may have none and would be skipped below.
    if (const json* error = member(value, "error"))
      if (auto message = string_member(*error, "message")) return base::Error(*message);
    // The last usage object replaces both counts, so one with only prompt_tokens clears the output
    // count; a null usage leaves them alone. This must precede the choices check, as the usage
    // chunk has an empty choices array.
    if (const json* usage = member(value, "usage"); usage && !usage->is_null()) {
      input_tokens = count_member(*usage, "prompt_tokens");
      output_tokens = count_member(*usage, "completion_tokens");
    }
    const json* choices = member(value, "choices");
    if (!choices || !choices->is_array() || choices->empty()) continue;
    const json& choice = choices->front();
    // Reading goes on after a finish reason because the usage chunk can follow it. The check
    // stands before the delta check so that a choice without a delta still ends the answer.
    if (auto reason = member(choice, "finish_reason"); reason && reason->is_string()) saw_end = true;
    const json* delta = member(choice, "delta");
    if (!delta) continue;
    for (const char* key : {"reasoning_content", "reasoning"})
      if (auto text = string_member(*delta, key); text && !text->empty())
        if (!send(store::StreamEvent::thinking(std::move(*text)))) return base::ok();
    if (auto text = string_member(*delta, "content"); text && !text->empty())
      if (!send(store::StreamEvent::delta(std::move(*text)))) return base::ok();
    const json* calls = member(*delta, "tool_calls");
    if (!calls || !calls->is_array()) continue;
    for (const auto& fragment : *calls) {
      std::uint64_t index = non_negative_index(fragment).value_or(pending.size());
      // With no calls seen, index 127 is accepted and 128 is refused.
      if (index >= pending.size() + kMaxIndexJump)
        return base::Error("tool call index " + std::to_string(index) + " is far beyond the " +
                           std::to_string(pending.size()) + " calls seen")
            .context(context);
      // Gaps are filled with empty calls: index 4 after two calls makes five slots, and slots 2
      // and 3 stay nameless. Resizing can move the elements, so the reference below holds for this
      // fragment only.
      if (index >= pending.size()) pending.resize(index + 1);
      auto& call = pending[index];
      if (auto id = string_member(fragment, "id")) call.id = std::move(*id);
      if (const json* function = member(fragment, "function")) {
        if (auto name = string_member(*function, "name")) call.name += *name;
        if (auto args = string_member(*function, "arguments")) call.arguments += *args;
      }
    }
  }

  // A cut stream must not pass for a whole answer, or the fallback never
  // runs. A server that ignored "stream" and sent no data line at all is
  // taken as an empty answer.
  if (saw_payload && !saw_end)
    return base::Error("the answer stream ended without \"[DONE]\" or a finish reason")
        .context(context);

  for (auto& call : pending) {
    // Drops the gap slots, and any call that never received a name.
    if (call.name.empty()) continue;
    store::ToolCall tc{call.id.empty() ? generated_call_id() : std::move(call.id), std::move(call.name),
                       PLEXA_TRY(call_input(call.arguments))};
    if (!send(store::StreamEvent::tool_call(std::move(tc)))) return base::ok();
  }
  // The result is ignored because nothing follows the last event.
  send(store::StreamEvent::done(input_tokens, output_tokens));
  return base::ok();
}

}  // namespace

base::Status read_chat_stream(sse::LineReader& reader, const std::string& context, EventSender& events,
                              std::stop_token stop) {
  EventBatch batch(events, stop);
  // Failures pass through finish too, so text read before a cut stream still reaches the receiver
  // ahead of the error.
  return batch.finish(read_events(reader, context, batch));
}

}  // namespace openai_compat
}  // namespace plexa::providers
