// The official OpenAI SDK streaming a chat completion from providers_stream's
// loopback server: every delta of the answer is taken from the stream, as an
// application would, and the time from the request to the last delta is
// printed as "<seconds> <deltas> <text bytes>". providers_stream starts it
// with the server's base address; install the package with `npm install` in
// bench/ first.
import OpenAI from 'openai';

const baseURL = process.argv[2];
if (!baseURL) {
  console.error('usage: node openai_sdk_stream.mjs <base url>');
  process.exit(2);
}
const client = new OpenAI({ baseURL, apiKey: 'bench', maxRetries: 0 });

async function once() {
  const start = process.hrtime.bigint();
  const stream = await client.chat.completions.create({
    model: 'm',
    messages: [{ role: 'user', content: 'go' }],
    stream: true,
    stream_options: { include_usage: true },
  });
  let deltas = 0;
  let bytes = 0;
  for await (const chunk of stream) {
    const text = chunk.choices[0]?.delta?.content;
    if (text) {
      deltas += 1;
      bytes += Buffer.byteLength(text);
    }
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { seconds, deltas, bytes };
}

const rounds = Number(process.argv[3] ?? 1);
for (let i = 0; i < rounds; i += 1) {
  const { seconds, deltas, bytes } = await once();
  console.log(`${seconds} ${deltas} ${bytes}`);
}
