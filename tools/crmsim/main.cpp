// callvane-crmsim: a stand-in for the CRM on the message queue.
//
//   callvane-crmsim listen [--server URL] [--directory FILE] [--whois-delay MS]
//       prints every message on provider.v1.> and crm.v1.cmd.call_notify, one
//       line each ("subject json", call notification payloads decoded from
//       Base64), and answers crm.v1.cmd.whois from the directory file
//   callvane-crmsim cmd [--server URL] [--timeout MS] SUBJECT JSON
//       sends one command and prints each reply piece until the final envelope
//
// The directory file maps numbers to what the CRM knows of them:
//   {"+15550100": {"client": "Acme", "is_employee": false, "extension": "",
//                  "responsible": [{"employee": "Ann", "extension": "201", "assigned": "manual"}]}}
// Unknown numbers get an answer with empty data.
#include <simdjson.h>

#include <csignal>
#include <cxxopts.hpp>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "delivery/base64.h"
#include "nats/conn.h"
#include "nats/headers.h"

namespace {

using namespace callvane;

// Written by the signal handler and polled by the loop in listen(), so a stop takes effect within
// about 50 ms. A handler may portably write a volatile sig_atomic_t; locking or printing from it
// would not be allowed.
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

// Held for a whole line, since both the printer thread and the whois handler in listen() print,
// and their output would otherwise mix within a line.
std::mutex outMu;
void printLine(const std::string& subject, const std::string& json) {
  std::lock_guard lock(outMu);
  std::cout << subject << ' ' << json << '\n' << std::flush;
}

// The notification with its payload shown as the JSON it carries.
std::string decodeNotification(const std::string& data) {
  // The parser owns the memory behind object, subject and payload, so it has to outlive them. Each
  // early return hands back the message as it came, so a notification of an unexpected shape is
  // still printed.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(data).get(object)) return data;
  std::string_view subject, payload;
  if (object["subject"].get(subject) || object["payload"].get(payload)) return data;
  auto decoded = delivery::base64Decode(payload);
  if (!decoded) return data;
  JsonWriter w;
  w.beginObject().field("subject", subject).key("payload");
  // A second parser is needed because parsing again with the first would invalidate the strings
  // viewed in its document.
  simdjson::dom::parser inner;
  simdjson::dom::element element;
  // A payload of eyJhIjoxfQ== decodes to {"a":1} and is embedded as that object, minified so that
  // line breaks inside it cannot split the output line. Decoded text that is not JSON is written
  // as a JSON string instead.
  if (inner.parse(*decoded).get(element)) {
    w.string(*decoded);
  } else {
    w.raw(simdjson::minify(element));
  }
  w.endObject();
  return w.take();
}

// Number -> the whois answer's "Data" object, encoded.
using Directory = std::map<std::string, std::string>;

// Encodes each person into the final answer text at startup, so that a whois needs no more than a
// map lookup. An empty path gives an empty directory, which is a valid result; nullopt means
// failure, with the reason in error.
std::optional<Directory> loadDirectory(const std::string& path, std::string& error) {
  Directory directory;
  if (path.empty()) return directory;
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (parser.parse(text.str()).get(root)) {
    error = path + ": not a JSON object";
    return std::nullopt;
  }
  for (auto entry : root) {
    simdjson::dom::object person;
    if (entry.value.get(person)) {
      error = path + ": entry " + std::string(entry.key) + " is not an object";
      return std::nullopt;
    }
    std::string client, extension, err;
    bool employee = false;
    // err is filled but not examined here, so a field that cannot be read does not fail the load.
    // Only the entry itself has to be an object.
    json::readString(person, "client", client, err);
    json::readString(person, "extension", extension, err);
    json::readBool(person, "is_employee", employee, err);
    JsonWriter w;
    w.beginObject().field("Client", client).key("Responsible").beginArray();
    // A missing "responsible", or one that is not an array, leaves the encoded list empty. Items
    // that are not objects are skipped, whereas a person who is not an object fails the whole
    // load.
    if (auto list = json::findField(person, "responsible")) {
      simdjson::dom::array items;
      if (!list->get(items)) {
        for (simdjson::dom::element item : items) {
          simdjson::dom::object r;
          if (item.get(r)) continue;
          std::string name, number, assigned = "manual";
          json::readString(r, "employee", name, err);
          json::readString(r, "extension", number, err);
          json::readString(r, "assigned", assigned, err);
          w.beginObject().field("Assigned", assigned).field("Employee", name).field("Extension", number).endObject();
        }
      }
    }
    w.endArray().field("is_employee", employee).field("Extension", extension).endObject();
    // A number listed twice keeps its last entry.
    directory[std::string(entry.key)] = w.take();
  }
  return directory;
}

// Numbers are compared as exact strings: "15550100" does not find an entry stored as "+15550100".
// A request that is not a JSON object is looked up as the empty number, which normally ends in the
// answer for unknown numbers.
std::string whoisAnswer(const Directory& directory, const std::string& request) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  std::string number, err;
  if (!parser.parse(request).get(object)) json::readString(object, "Number", number, err);
  auto it = directory.find(number);
  // The fallback has the same keys as the objects built in loadDirectory(); a field added there
  // has to be added here too, or known and unknown numbers get answers of different shape.
  const std::string data =
      it != directory.end() ? it->second
                            : std::string(R"({"Client":"","Responsible":[],"is_employee":false,"Extension":""})");
  // Plain concatenation is enough because data is already encoded JSON.
  return R"({"Data":)" + data + "}";
}

// Runs until a signal sets stopRequested and then returns 0; a failure to connect, subscribe or
// flush returns 1. The directory is borrowed and must stay alive for the whole call.
int listen(const std::string& server, const Directory& directory, int delayMs) {
  auto conn = nats::Connect(server, {nats::Name("callvane-crmsim"), nats::MaxReconnects(-1)});
  if (!conn) {
    std::cerr << "callvane-crmsim: " << conn.error().text << std::endl;
    return 1;
  }
  std::shared_ptr<nats::Conn> nc = *conn;
  // One channel for both subjects keeps the lines in the order the server
  // sent them (a cdr before its details, an event before its notification).
  auto printed = std::make_shared<nats::MsgChannel>(1 << 16);
  auto events = nc->ChanSubscribe("provider.v1.>", printed);
  auto notes = nc->ChanSubscribe("crm.v1.cmd.call_notify", printed);
  // The thread holds its own reference to the channel and ends when receive() yields nothing. From
  // here on every return has to go through finish(), because destroying a std::thread that is
  // still joinable terminates the program.
  std::thread printer([printed] {
    while (auto msg = printed->receive()) {
      printLine(msg->Subject, msg->Subject == "crm.v1.cmd.call_notify" ? decodeNotification(msg->Data) : msg->Data);
    }
  });
  // The request is printed before the delay, so the output shows when it arrived and not when it
  // was answered. The handler refers to the caller's directory, which main() keeps until listen()
  // returns.
  auto whois = nc->Subscribe("crm.v1.cmd.whois", [nc, &directory, delayMs](const nats::Msg& msg) {
    printLine(msg.Subject, msg.Data);
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // A message published without a reply subject is only printed, as there is nowhere to send an
    // answer.
    if (!msg.Reply.empty()) {
      Error ignored = nc->Publish(msg.Reply, whoisAnswer(directory, msg.Data));
      (void)ignored;
    }
  });
  // The order matters: the connection is closed first to end the supply of messages, then the
  // channel, which lets receive() return nothing, and only then is the printer joined. Joining
  // before closing the channel would wait forever.
  auto finish = [&](int status) {
    nc->Close();
    printed->close();
    printer.join();
    return status;
  };
  // The subscriptions are checked together only after the printer has started, hence the exit
  // through finish().
  if (!events || !notes || !whois) {
    std::cerr << "callvane-crmsim: cannot subscribe" << std::endl;
    return finish(1);
  }
  // Flush waits for a round trip to the server, so the subscriptions are in place before
  // "listening" is announced. A script can wait for that line and then publish; it goes to
  // standard error to keep standard output for messages.
  if (Error err = nc->Flush()) {
    std::cerr << "callvane-crmsim: " << err.text << std::endl;
    return finish(1);
  }
  std::cerr << "listening on " << server << std::endl;
  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return finish(0);
}

// Uses an inbox of its own instead of a single request call, because a command may be answered in
// several pieces. The inbox is subscribed before the command is published, as a quick reply would
// otherwise find no subscriber.
int command(const std::string& server, const std::string& subject, const std::string& payload, int timeoutMs) {
  auto conn = nats::Connect(server, {nats::Name("callvane-crmsim")});
  if (!conn) {
    std::cerr << "callvane-crmsim: " << conn.error().text << std::endl;
    return 1;
  }
  std::shared_ptr<nats::Conn> nc = *conn;
  const std::string inbox = nats::Conn::NewInbox();
  auto sub = nc->SubscribeSync(inbox);
  if (!sub) {
    std::cerr << "callvane-crmsim: " << sub.error().text << std::endl;
    nc->Close();
    return 1;
  }
  if (Error err = nc->PublishRequest(subject, inbox, payload)) {
    std::cerr << "callvane-crmsim: " << err.text << std::endl;
    nc->Close();
    return 1;
  }
  // Stays 1 on a timeout or when nobody answers; only a final envelope sets it to 0.
  int status = 1;
  for (;;) {
    // The timeout starts afresh for each piece: with 5000, ten pieces arriving 4 seconds apart are
    // all received although they take 40 seconds.
    auto msg = (*sub)->NextMsg(std::chrono::milliseconds(timeoutMs));
    if (!msg) {
      std::cerr << "callvane-crmsim: " << msg.error().text << std::endl;
      break;
    }
    // The server's own answer when nobody listens on the subject.
    if (msg->Status == nats::kNoRespondersStatus && msg->Data.empty()) {
      std::cerr << "callvane-crmsim: " << nats::errorText(nats::Err::NoResponders) << std::endl;
      break;
    }
    std::cout << msg->Data << std::endl;
    // Pieces of a streamed reply carry "no"; the final envelope does not.
    simdjson::dom::parser parser;
    // An object such as {"no":1} keeps the loop waiting, and one without "no" ends it. A reply
    // that is not a JSON object also counts as final. The exit status says that the reply was
    // complete, not that the command succeeded.
    simdjson::dom::object object;
    if (parser.parse(msg->Data).get(object) || !json::findField(object, "no")) {
      status = 0;
      break;
    }
  }
  nc->Close();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  cxxopts::Options cli("callvane-crmsim",
                       "A stand-in for the CRM on NATS.\n"
                       "  callvane-crmsim listen [options]      print events and notifications, answer whois\n"
                       "  callvane-crmsim cmd [options] SUBJECT JSON   send one command, print its replies");
  // clang-format off
  cli.add_options()
    ("s,server", "NATS server URL.", cxxopts::value<std::string>()->default_value("nats://127.0.0.1:4222"))
    ("d,directory", "listen: JSON file of numbers the CRM knows (answers whois).",
     cxxopts::value<std::string>()->default_value(""))
    ("whois-delay", "listen: answer each whois after this many milliseconds.",
     cxxopts::value<int>()->default_value("0"))
    ("t,timeout", "cmd: milliseconds to wait for each reply piece.", cxxopts::value<int>()->default_value("5000"))
    ("h,help", "Show this help.")
    ("args", "", cxxopts::value<std::vector<std::string>>());
  // clang-format on
  cli.parse_positional({"args"});
  cli.positional_help("listen | cmd SUBJECT JSON");
  std::vector<std::string> args;
  std::string server, directoryFile;
  int delayMs = 0, timeoutMs = 5000;
  try {
    auto parsed = cli.parse(argc, argv);
    if (parsed.count("help")) {
      std::cout << cli.help() << std::endl;
      return 0;
    }
    // "args" has no default value, so reading it when no argument was given would throw; the count
    // is tested first.
    if (parsed.count("args")) args = parsed["args"].as<std::vector<std::string>>();
    server = parsed["server"].as<std::string>();
    directoryFile = parsed["directory"].as<std::string>();
    delayMs = parsed["whois-delay"].as<int>();
    timeoutMs = parsed["timeout"].as<int>();
    const bool listenOk = args.size() == 1 && args[0] == "listen";
    const bool cmdOk = args.size() == 3 && args[0] == "cmd";
    // Thrown inside the try block so that a wrong mode or argument count ends like a bad option,
    // with the help text and status 2. Failures at run time give status 1.
    if (!listenOk && !cmdOk) throw cxxopts::exceptions::exception("expected 'listen' or 'cmd SUBJECT JSON'");
  } catch (const cxxopts::exceptions::exception& e) {
    std::cerr << "callvane-crmsim: " << e.what() << "\n" << cli.help() << std::endl;
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Handled before the directory is loaded, so a bad directory file cannot stop a command that
  // does not use it.
  if (args[0] == "cmd") return command(server, args[1], args[2], timeoutMs);
  std::string error;
  auto directory = loadDirectory(directoryFile, error);
  if (!directory) {
    std::cerr << "callvane-crmsim: " << error << std::endl;
    return 1;
  }
  return listen(server, *directory, delayMs);
}
