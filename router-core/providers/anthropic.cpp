/*
 * Sends one chat request to the Messages API as a streamed POST and turns the answer's lines into
 * store events. The request path runs from chat through stream_messages to chat_body and
 * messages_json, which build the JSON. The response status is checked before any line is read;
 * then read_events parses the data lines and pushes events into an EventBatch until the server
 * says the message is over. Status and model listing are plain GET requests that share the same
 * header builder.
 */
#include "providers/anthropic.hpp"

#include "base/utf8.hpp"
#include "base/json_write.hpp"
#include "providers/event_batch.hpp"
#include "providers/http_util.hpp"
#include "providers/json_util.hpp"
#include "providers/line_scan.hpp"

namespace plexa::providers {

namespace {

using nlohmann::json;


// The tool_use block now being streamed. Its input grows by raw JSON fragments, which need not be
// valid JSON until the block stops: {"p": followed by 1} becomes {"p":1}.
struct OpenBlock {
  std::string id, name, input;
};

}  // namespace

// Trailing slashes go because each path given to headers starts with one: a base ending in /v1/
// plus /messages must give /v1/messages.
AnthropicProvider::AnthropicProvider(std::string id, std::string label, std::string api_key, std::string base_url)
    : Provider(std::move(id), std::move(label)),
      api_key_(std::move(api_key)),
      base_url_(trim_trailing_slashes(std::move(base_url))),
      client_(std::make_unique<base::HttpClient>()) {}

base::HttpRequest AnthropicProvider::headers(std::string method, std::string_view path) const {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = base_url_ + std::string(path);
  req.header("x-api-key", api_key_);
  req.header("anthropic-version", "2023-06-01");
  return req;
}

// A 401 is handed to probe_status apart from other codes, so a rejected key can be told from a
// server that is down.
ProviderStatus AnthropicProvider::status(std::stop_token stop) const {
  auto req = headers("GET", "/models");
  req.timeout = std::chrono::seconds(5);
  return probe_status(*client_, std::move(req), {401}, stop);
}

base::Result<std::vector<ModelInfo>> AnthropicProvider::list_models(std::stop_token stop) const {
  auto req = headers("GET", "/models?limit=100");
  req.timeout = anthropic::kListTimeout;
  auto value = PLEXA_TRY(fetch_json(*client_, req, stop));
  std::vector<ModelInfo> models;
  const json* data = member(value, "data");
  // An answer without a data array counts as an empty list, not as an error.
  if (!data || !data->is_array()) return models;
  for (const auto& element : *data) {
    // An entry whose id is missing or not a string is skipped; one without a display name shows
    // its id instead.
    auto model_id = string_member(element, "id");
    if (!model_id) continue;
    ModelInfo m;
    m.provider_id = id();
    m.model = *model_id;
    m.display_name = string_member(element, "display_name").value_or(*model_id);
    m.caps = Caps{true, true, true, 200000};
    m.locality = Locality::Cloud;
    models.push_back(std::move(m));
  }
  return models;
}

base::Status AnthropicProvider::chat(const std::string& model, ChatRequest request, EventSender events,
                                     std::stop_token stop) const {
  return anthropic::stream_messages(*this, model, std::move(request), std::move(events), stop);
}

namespace anthropic {

// System messages are taken out wherever they stand in the conversation, since the API wants them
// in a field of their own. The rest keep their order as a role plus a list of content blocks.
std::pair<std::optional<std::string>, json> messages_json(const std::vector<ChatMessage>& messages) {
  std::optional<std::string> system;
  json out = json::array();
  for (const auto& m : messages) {
    if (m.role == store::Role::System) {
      // The separator depends on whether a system message came before, not on its text: "One."
      // followed by an empty message gives "One.\n\n".
      if (system) *system += "\n\n";
      else system.emplace();
      *system += m.content;
      continue;
    }
    // Tested before the role is used: the API has no tool role, so a result travels in a user
    // message.
    if (m.tool_call_id) {
      json block = {{"type", "tool_result"}, {"tool_use_id", *m.tool_call_id}, {"content", m.content}};
      if (!out.empty()) {
        json& last = out.back();
        const json& content = last["content"];
        // Results that follow each other share one user message, as the API expects for parallel
        // calls. Looking at the first block is enough, because the messages built below never
        // start with a tool_result.
        if (last["role"] == "user" && !content.empty() && content.front().value("type", "") == "tool_result") {
          last["content"].push_back(std::move(block));
          continue;
        }
      }
      out.push_back({{"role", "user"}, {"content", json::array({std::move(block)})}});
      continue;
    }
    json blocks = json::array();
    for (const auto& img : m.images)
      blocks.push_back(
          {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", img}}}});
    // Empty text is left out only beside tool calls. An empty message without calls keeps its
    // empty text block, even when it carries images.
    if (!(m.content.empty() && !m.tool_calls.empty())) blocks.push_back({{"type", "text"}, {"text", m.content}});
    for (const auto& c : m.tool_calls)
      blocks.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.input}});
    out.push_back({{"role", std::string(store::name(m.role))}, {"content", std::move(blocks)}});
  }
  return {std::move(system), std::move(out)};
}

// Optional fields are left out when unset. The JSON object sorts its keys, so the order of
// assignments here does not change the bytes sent.
json chat_body(const std::string& model, const ChatRequest& request) {
  auto [system, messages] = messages_json(request.messages);
  json body = {{"max_tokens", 16000}, {"messages", std::move(messages)}, {"model", model}, {"stream", true}};
  if (system) body["system"] = *system;
  if (request.temperature) body["temperature"] = base::json::temperature(*request.temperature);
  if (!request.tools.empty()) {
    json tools = json::array();
    for (const auto& t : request.tools)
      tools.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
    body["tools"] = std::move(tools);
  }
  return body;
}

base::Status stream_messages(const AnthropicProvider& provider, const std::string& model, ChatRequest request,
                             EventSender events, std::stop_token stop) {
  auto req = provider.headers("POST", "/messages");
  req.body = compact(chat_body(model, request));
  req.header("Content-Type", "application/json");
  req.max_body_bytes = kChatStreamBytes;
  auto opened = PLEXA_TRY(provider.client().open(req, stop));
  auto stream = PLEXA_TRY_CTX(sse::check_status(std::move(opened), stop), "anthropic chat " + model);
  sse::LineReader reader(std::make_unique<HttpChunkSource>(std::move(stream), stop));
  return read_chat_stream(reader, model, events, stop);
}

namespace {

// Returns ok both at message_stop and when the batch refuses an event; a read error, bad JSON, an
// error event or an early end gives an Error.
base::Status read_events(sse::LineReader& reader, const std::string& model, EventBatch& batch) {
  auto send = [&](store::StreamEvent&& e) { return batch.push(std::move(e)); };
  line_scan::Shape shape;

  std::optional<OpenBlock> open;
  // The two counts arrive in different events and stay unset when the server leaves them out.
  std::optional<std::uint32_t> input_tokens, output_tokens;
  while (true) {
    if (!batch.before_line(reader)) return base::ok();
    auto line = PLEXA_TRY(reader.next_line_view());
    if (!line) break;
    auto payload = sse::data_payload(*line);
    if (!payload) continue;
    // Most lines carry only text; they skip building a JSON value.
    if (auto delta = line_scan::anthropic_text_delta(*payload, &shape)) {
      auto e = delta->thinking ? store::StreamEvent::thinking(std::move(delta->text))
                               : store::StreamEvent::delta(std::move(delta->text));
      if (!send(std::move(e))) return base::ok();
      continue;
    }
    auto event = PLEXA_TRY(parse_json_or_error(*payload));
    auto type = string_member(event, "type");
    if (!type) continue;
    if (*type == "message_start") {
      input_tokens = count_at(event, {"message", "usage", "input_tokens"});
    } else if (*type == "content_block_start") {
      // A tool block that never got its stop is replaced here, and its input is lost. Text and
      // thinking blocks do not touch the open one.
      if (string_at(event, {"content_block", "type"}) == "tool_use")
        open = OpenBlock{string_at(event, {"content_block", "id"}).value_or(""),
                         string_at(event, {"content_block", "name"}).value_or(""), ""};
    } else if (*type == "content_block_delta") {
      auto delta_type = string_at(event, {"delta", "type"});
      // Takes the text and thinking lines that the quick scan above did not accept.
      if (delta_type == "text_delta") {
        if (auto text = string_at(event, {"delta", "text"}))
          if (!send(store::StreamEvent::delta(std::move(*text)))) return base::ok();
      } else if (delta_type == "thinking_delta") {
        if (auto text = string_at(event, {"delta", "thinking"}))
          if (!send(store::StreamEvent::thinking(std::move(*text)))) return base::ok();
      } else if (delta_type == "input_json_delta") {
        if (auto part = string_at(event, {"delta", "partial_json"}); part && open) open->input += *part;
      }
    } else if (*type == "content_block_stop") {
      // Stops of text and thinking blocks usually find nothing open and send nothing.
      if (open) {
        OpenBlock block = std::move(*open);
        open.reset();
        json input = json::object();
        // A call without arguments may stream no input at all; it goes out as {} rather than
        // failing to parse.
        if (!base::utf8::trim(block.input).empty()) input = PLEXA_TRY(parse_json_or_error(block.input));
        if (!send(store::StreamEvent::tool_call(store::ToolCall{std::move(block.id), std::move(block.name),
                                                                std::move(input)})))
          return base::ok();
      }
    } else if (*type == "message_delta") {
      // Assigned, not added: a count of 3 followed by a message_delta without usage ends up unset.
      output_tokens = count_at(event, {"usage", "output_tokens"});
    } else if (*type == "message_stop") {
      // The result of send does not matter here, as both outcomes end in ok. Lines after
      // message_stop are never parsed.
      send(store::StreamEvent::done(input_tokens, output_tokens));
      return base::ok();
    } else if (*type == "error") {
      return base::Error(string_at(event, {"error", "message"}).value_or("anthropic error"));
    }
  }
  // Without "message_stop" the answer was cut off; passing it as whole would
  // store a partial reply and skip the fallback.
  return base::Error("the answer stream ended without \"message_stop\"").context("anthropic chat " + model);
}

}  // namespace

base::Status read_chat_stream(sse::LineReader& reader, const std::string& model, EventSender& events,
                              std::stop_token stop) {
  EventBatch batch(events, stop);
  return batch.finish(read_events(reader, model, batch));
}

}  // namespace anthropic
}  // namespace plexa::providers
