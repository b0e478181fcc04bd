// The two documents as validators: docs/asyncapi.yaml by subject and command,
// docs/openapi.yaml by route, status and media type. Every schema is
// compiled from the documents themselves, so what is checked is exactly
// what integrators read.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import Ajv from "ajv";
import Ajv2020 from "ajv/dist/2020.js";
import { parse as parseYaml } from "yaml";

export function loadDocuments(sourceDir) {
  const read = (name) => readFileSync(join(sourceDir, "docs", name), "utf8");
  return { asyncapiText: read("asyncapi.yaml"), openapiText: read("openapi.yaml") };
}

// A payload checked against a schema; returns "" or what is wrong.
function checker(ajv, id) {
  const validate = ajv.getSchema(id);
  if (!validate) throw new Error(`no schema ${id}`);
  return (value) => (validate(value) ? "" : ajv.errorsText(validate.errors, { dataVar: "payload" }));
}

const refName = (ref) => ref.split("/").pop();

// Schemas are registered one by one under "<prefix><name>", with the
// document's "#/components/schemas/<name>" references pointing at those.
function rewrite(schema, prefix) {
  return JSON.parse(JSON.stringify(schema).replaceAll('"$ref":"#/components/schemas/', `"$ref":"${prefix}`));
}
function registerComponents(ajv, schemas, prefix) {
  for (const [name, schema] of Object.entries(schemas)) ajv.addSchema(rewrite(schema, prefix), prefix + name);
}
const componentId = (ref, prefix) => prefix + refName(ref);

export class AsyncApi {
  constructor(text) {
    this.doc = parseYaml(text);
    // The AsyncAPI schema format is JSON Schema draft-07 with a few more
    // keywords; the documents use none of those, so unknown keywords mean a typo.
    this.ajv = new Ajv({ allErrors: true, strict: true, strictRequired: false });
    registerComponents(this.ajv, this.doc.components.schemas, "asyncapi:");
    this.seen = new Map();  // message name -> count
  }

  messagePayloadCheck(name) {
    const message = this.doc.components.messages[name];
    if (!message) throw new Error(`no message ${name}`);
    const payload = message.payload;
    if (payload.$ref) return checker(this.ajv, componentId(payload.$ref, "asyncapi:"));
    const id = "inline:" + name;
    if (!this.ajv.getSchema(id)) this.ajv.addSchema(rewrite(payload, "asyncapi:"), id);
    return checker(this.ajv, id);
  }

  channelByAddress(address) {
    return Object.entries(this.doc.channels).find(([, c]) => c.address === address);
  }

  // The messages a subject carries: the names of its channel's messages.
  subjectMessages(address) {
    const found = this.channelByAddress(address);
    if (!found) return null;
    return Object.values(found[1].messages).map((m) => refName(m.$ref));
  }

  // Checks a payload (text) published on `address`; returns "" or the fault.
  checkSubject(address, text) {
    const names = this.subjectMessages(address);
    if (!names) return `subject ${address} is not in asyncapi.yaml`;
    return this.checkOneOf(names, text, address);
  }

  checkOneOf(names, text, what) {
    const faults = [];
    for (const name of names) {
      const message = this.doc.components.messages[name];
      let value = text;
      if ((message.contentType ?? this.doc.defaultContentType) === "application/json") {
        try { value = JSON.parse(text); } catch (e) { faults.push(`${name}: not JSON (${e.message})`); continue; }
      }
      const fault = this.messagePayloadCheck(name)(value);
      if (!fault) {
        this.seen.set(name, (this.seen.get(name) ?? 0) + 1);
        return "";
      }
      faults.push(`${name}: ${fault}`);
    }
    return `${what}: ${text.slice(0, 300)}\n      ${faults.join("\n      ")}`;
  }

  // The command served on `subject`: its request message and reply messages.
  command(subject) {
    const found = this.channelByAddress(subject);
    if (!found) return null;
    const [id] = found;
    const op = Object.values(this.doc.operations).find((o) => o.action === "receive" && refName(o.channel.$ref) === id);
    if (!op) return null;
    return {
      request: refName(op.messages[0].$ref),
      replies: op.reply.messages.map((m) => refName(m.$ref)),
    };
  }

  commandSubjects() {
    return Object.values(this.doc.operations)
      .filter((o) => o.action === "receive")
      .map((o) => this.doc.channels[refName(o.channel.$ref)].address);
  }

  publishedSubjects() {
    return Object.values(this.doc.operations)
      .filter((o) => o.action === "send" && !o.reply)
      .map((o) => this.doc.channels[refName(o.channel.$ref)].address);
  }
}

export class OpenApi {
  constructor(text) {
    this.doc = parseYaml(text);
    this.ajv = new Ajv2020({ allErrors: true, strict: true, strictRequired: false });
    this.ajv.addKeyword("xml");
    this.ajv.addKeyword("example");
    this.ajv.addFormat("binary", true);
    registerComponents(this.ajv, this.doc.components.schemas, "openapi:");
    this.seen = new Set();  // "path method status media"
    this.inline = 0;
  }

  // The documented path template that a concrete path matches.
  route(path) {
    const templates = Object.keys(this.doc.paths);
    const exact = templates.find((t) => t === path);
    if (exact) return exact;
    return templates.find((t) => {
      const pattern = "^" + t.replace(/[.]/g, "\\.").replace(/\{[^}]+\}/g, (name) =>
        // The record link's name may hold slashes (a prefix route).
        t.startsWith("/history/record/") ? ".+" : "[^/]+") + "$";
      return new RegExp(pattern).test(path);
    });
  }

  schemaCheck(schema) {
    if (schema.$ref) return checker(this.ajv, componentId(schema.$ref, "openapi:"));
    const id = "inline:" + this.inline++;
    this.ajv.addSchema(rewrite(schema, "openapi:"), id);
    return checker(this.ajv, id);
  }

  // Checks one HTTP answer: the status is documented for the route, the
  // media type too, and the body fits its schema. `body` is the text; for
  // application/xml, `xmlValue` is the XML as an object (see xml.mjs).
  check(path, { status, contentType, body, xmlValue, headers = {} }) {
    const template = this.route(path);
    if (!template) return `${path}: no route in openapi.yaml`;
    const item = this.doc.paths[template];
    const operation = item.get ?? item.post;
    const response = operation.responses[String(status)];
    if (!response) return `${path}: status ${status} is not documented`;
    for (const name of Object.keys(response.headers ?? {})) {
      if (headers[name.toLowerCase()] === undefined) return `${path}: header ${name} missing`;
      const fault = this.schemaCheck(response.headers[name].schema)(
        response.headers[name].schema.type === "integer" ? Number(headers[name.toLowerCase()]) : headers[name.toLowerCase()]);
      if (fault) return `${path}: header ${name}: ${fault}`;
    }
    const media = (contentType ?? "").split(";")[0].trim();
    if (!response.content) {
      if (body.length !== 0) return `${path}: status ${status} documents no body, got ${body.slice(0, 80)}`;
      this.seen.add(`${template} ${status}`);
      return "";
    }
    const content = response.content[media];
    if (!content) return `${path}: ${status} ${media || "(no content type)"} is not documented (${Object.keys(response.content)})`;
    // A media type marked x-lines holds one value per line (streamed replies).
    const parts = content["x-lines"] ? body.split("\n") : [body];
    for (const part of parts) {
      let value = part;
      if (media === "application/json") {
        try {
          value = JSON.parse(part);
        } catch (e) {
          if (!content["x-lines"]) return `${path}: not JSON: ${part.slice(0, 200)}`;
        }
      } else if (media === "application/xml") {
        value = xmlValue;
      }
      const fault = this.schemaCheck(content.schema)(value);
      if (fault) return `${path} ${status} ${media}: ${fault}\n      ${part.slice(0, 300)}`;
    }
    this.seen.add(`${template} ${status} ${media}`);
    return "";
  }
}
