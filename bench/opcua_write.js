// Times one /hw_proxy/opcua_write request of 12 commands (one per type)
// against node-opcua's own client doing the same 12 writes and read-backs
// over a fresh connection, alternating the two in one run.
//
//   node bench/opcua_write.js SERVICE_PORT OPCUA_URL ROUNDS PKI_FOLDER
//
// Needs node-opcua-client on NODE_PATH (bench/opcua_write installs it).
"use strict";
const http = require("http");
const { OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { DataType, VariantArrayType } = require("node-opcua-variant");

const [servicePort, url, roundsText, pkiFolder] = process.argv.slice(2);
// The client's own certificate, kept beside the server's rather than in the
// user's home.
const clientCertificateManager = new OPCUACertificateManager({
  rootFolder: pkiFolder,
  automaticallyAcceptUnknownCertificate: true,
});
const rounds = parseInt(roundsText || "20", 10);

// node id, the service's datatype word, node-opcua's type, value.
const kCommands = [
  ["ns=1;s=Boolean", "bool", DataType.Boolean, true],
  ["ns=1;s=SByte", "sbyte", DataType.SByte, -100],
  ["ns=1;s=Byte", "byte", DataType.Byte, 200],
  ["ns=1;s=UInt16", "uint16", DataType.UInt16, 60000],
  ["ns=1;s=UInt32", "unint32", DataType.UInt32, 4000000000],
  ["ns=1;s=UInt64", "uint64", DataType.UInt64, 123456789],
  ["ns=1;s=Int16", "int16", DataType.Int16, -30000],
  ["ns=1;s=Int32", "int32", DataType.Int32, -2000000000],
  ["ns=1;s=Int64", "int64", DataType.Int64, 987654321],
  ["ns=1;s=Float", "float", DataType.Float, 1.5],
  ["ns=1;s=Double", "double", DataType.Double, 3.141592653589793],
  ["ns=1;s=String", "string", DataType.String, "bench"],
];

function serviceOnce() {
  const body = JSON.stringify({
    url,
    commands: kCommands.map(([node, word, , value]) => [node, word, value]),
  });
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const request = http.request(
      {
        host: "127.0.0.1",
        port: servicePort,
        path: "/hw_proxy/opcua_write",
        method: "POST",
        agent: false,
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
      },
      (response) => {
        let text = "";
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => {
          const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
          const report = JSON.parse(text).result;
          if (report.global_error !== false || report.commands_ok.length !== kCommands.length) {
            reject(new Error("the service failed: " + text));
          } else {
            resolve(elapsed);
          }
        });
      },
    );
    request.on("error", reject);
    request.end(body);
  });
}

async function nodeClientOnce() {
  const start = process.hrtime.bigint();
  const client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 },
    clientCertificateManager,
  });
  await client.connect(url);
  const session = await client.createSession();
  for (const [node, , dataType, value] of kCommands) {
    const status = await session.write({
      nodeId: node,
      attributeId: AttributeIds.Value,
      value: {
        value: {
          dataType,
          arrayType: VariantArrayType.Scalar,
          value: dataType === DataType.UInt64 || dataType === DataType.Int64 ? [0, value] : value,
        },
      },
    });
    if (status.value !== 0) throw new Error("node-opcua's write of " + node + " failed: " + status.toString());
    await session.read({ nodeId: node, attributeId: AttributeIds.Value });
  }
  await session.close();
  await client.disconnect();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function summary(name, times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  return `${name.padEnd(34)} ${String(times.length).padStart(6)} ${at(0.5).toFixed(2).padStart(9)} ${at(0.9).toFixed(2).padStart(9)} ${sorted[0].toFixed(2).padStart(9)} ${mean.toFixed(2).padStart(9)}`;
}

async function main() {
  // One of each first, untimed: loads code and warms both sides.
  await serviceOnce();
  await nodeClientOnce();
  const service = [];
  const reference = [];
  for (let i = 0; i < rounds; ++i) {
    service.push(await serviceOnce());
    reference.push(await nodeClientOnce());
  }
  console.log(`${"12 writes + 12 read-backs, ms".padEnd(34)} ${"rounds".padStart(6)} ${"median".padStart(9)} ${"p90".padStart(9)} ${"min".padStart(9)} ${"mean".padStart(9)}`);
  console.log(summary("tillportd /hw_proxy/opcua_write", service));
  console.log(summary("node-opcua client, fresh connection", reference));
  const ratio = reference.sort((a, b) => a - b)[Math.floor(rounds / 2)] / service.sort((a, b) => a - b)[Math.floor(rounds / 2)];
  console.log(`median ratio (node-opcua / tillportd): ${ratio.toFixed(2)}`);
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
