// One request through node's own fetch, as an application written for node would send it: the body read
// from a file and sent either whole (fetch sets its Content-Length) or as a ReadableStream in pieces of
// odd sizes (fetch sends it with chunked transfer coding). Prints one JSON line: status, the Allow header
// and the answer's body in base64, or the error fetch raised (a reset, a broken pipe).
//   node fetch_client.mjs <url> <method> <content-type> <body-file> <whole|stream>
import { readFileSync } from "node:fs";

const [url, method, contentType, bodyFile, mode] = process.argv.slice(2);
const bytes = readFileSync(bodyFile);
const pieceSizes = [1, 7, 333, 4099, 65537, 2];

function streamOf(data) {
  let offset = 0;
  let index = 0;
  return new ReadableStream({
    pull(controller) {
      if (offset >= data.length) {
        controller.close();
        return;
      }
      const size = pieceSizes[index++ % pieceSizes.length];
      controller.enqueue(data.subarray(offset, offset + size));
      offset += size;
    },
  });
}

try {
  const response = await fetch(url, {
    method,
    headers: { "Content-Type": contentType },
    body: mode === "stream" ? streamOf(bytes) : bytes,
    duplex: "half",
  });
  const body = Buffer.from(await response.arrayBuffer());
  console.log(JSON.stringify({ status: response.status, allow: response.headers.get("allow"),
                               body: body.toString("base64") }));
} catch (error) {
  console.log(JSON.stringify({ error: String(error.cause ?? error) }));
}
