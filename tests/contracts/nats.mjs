// Just enough of the NATS client protocol for the contract check: one plain
// TCP connection, SUB, PUB with a reply subject, MSG frames and PING/PONG.
// The check needs every message as the server sends it (raw bytes), so it
// reads the wire itself.
import { connect } from "node:net";

export class Nats {
  static open(port) {
    return new Promise((resolve, reject) => {
      const nats = new Nats();
      nats.socket = connect(port, "127.0.0.1");
      nats.socket.once("error", reject);
      nats.socket.once("data", () => {
        nats.socket.write('CONNECT {"verbose":false,"pedantic":false,"name":"contracts"}\r\nPING\r\n');
        nats.pongs.push(() => resolve(nats));
      });
      nats.socket.on("data", (d) => nats.receive(d));
    });
  }

  constructor() {
    this.buffer = Buffer.alloc(0);
    this.handlers = new Map();
    this.nextSid = 1;
    this.pongs = [];
  }

  receive(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      const end = this.buffer.indexOf("\r\n");
      if (end < 0) return;
      const line = this.buffer.subarray(0, end).toString();
      if (line.startsWith("MSG ")) {
        const parts = line.split(" ");
        const size = Number(parts[parts.length - 1]);
        if (this.buffer.length < end + 2 + size + 2) return;
        const data = this.buffer.subarray(end + 2, end + 2 + size);
        this.buffer = this.buffer.subarray(end + 2 + size + 2);
        const [, subject, sid] = parts;
        const reply = parts.length === 5 ? parts[3] : "";
        this.handlers.get(sid)?.({ subject, reply, data });
        continue;
      }
      this.buffer = this.buffer.subarray(end + 2);
      if (line === "PING") this.socket.write("PONG\r\n");
      else if (line === "PONG") this.pongs.shift()?.();
      else if (line.startsWith("-ERR")) throw new Error("nats: " + line);
    }
  }

  subscribe(subject, handler) {
    const sid = String(this.nextSid++);
    this.handlers.set(sid, handler);
    this.socket.write(`SUB ${subject} ${sid}\r\n`);
    return sid;
  }

  publish(subject, payload, reply = "") {
    const bytes = Buffer.from(payload);
    this.socket.write(`PUB ${subject}${reply ? " " + reply : ""} ${bytes.length}\r\n`);
    this.socket.write(Buffer.concat([bytes, Buffer.from("\r\n")]));
  }

  flush() {
    return new Promise((resolve) => {
      this.pongs.push(resolve);
      this.socket.write("PING\r\n");
    });
  }

  // Sends a request and collects replies until one has no "no" (the final
  // envelope of a command) or is not JSON; resolves with the raw replies.
  request(subject, payload, timeout = 10000) {
    return new Promise((resolve, reject) => {
      const inbox = "_INBOX.contracts." + this.nextSid;
      const replies = [];
      const timer = setTimeout(() => reject(new Error(`no final reply to ${subject} within ${timeout} ms`)), timeout);
      const sid = this.subscribe(inbox, ({ data }) => {
        replies.push(data.toString());
        let final = true;
        try { final = !("no" in JSON.parse(data.toString())); } catch (_) { /* PONG */ }
        if (final) {
          clearTimeout(timer);
          this.socket.write(`UNSUB ${sid}\r\n`);
          this.handlers.delete(sid);
          resolve(replies);
        }
      });
      this.publish(subject, payload, inbox);
    });
  }

  close() { this.socket.destroy(); }
}
