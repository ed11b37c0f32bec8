// The C# client (clients/csharp/FlyvaneClient.cs) against the real
// flyvane-relay, and against a small fake server for what the relay never
// sends. Environment: FLYVANE_RELAY (path of flyvane-relay).

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Net.WebSockets;
using System.Security.Cryptography;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using System.Threading.Tasks;
using Flyvane.DirectConnect;
using NUnit.Framework;

namespace Flyvane.DirectConnect.Tests
{
    internal static class Wait
    {
        // Generous: the suite runs on a busy two-core machine.
        public static readonly TimeSpan Long = TimeSpan.FromSeconds(20);

        public static void Until(string what, Func<bool> condition)
        {
            Until(what, condition, Long);
        }

        public static void Until(string what, Func<bool> condition, TimeSpan timeout)
        {
            Stopwatch clock = Stopwatch.StartNew();
            while (!condition())
            {
                if (clock.Elapsed > timeout)
                {
                    Assert.Fail("timed out waiting for " + what);
                }
                Thread.Sleep(10);
            }
        }
    }

    // flyvane-relay in a child process on a loopback port.
    internal sealed class Relay : IDisposable
    {
        private static readonly Regex GameLine = new Regex(@"Jogo \(mesma máquina\): ws://127\.0\.0\.1:(\d+)/ws/game");
        private readonly Process process;
        private readonly string home;
        private readonly StringBuilder output = new StringBuilder();
        private int port;

        public Relay(int preferredPort)
        {
            string path = Environment.GetEnvironmentVariable("FLYVANE_RELAY");
            Assert.IsFalse(string.IsNullOrEmpty(path), "FLYVANE_RELAY names flyvane-relay");
            // Its own settings folder, so that the user's settings play no part.
            home = Path.Combine(Path.GetTempPath(), "flyvane-cs-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(home);
            // Pairing off: the tests' plain controller brings no code.
            ProcessStartInfo info = new ProcessStartInfo(path, "--pairing off --bind 127.0.0.1 --port " + preferredPort);
            info.UseShellExecute = false;
            info.RedirectStandardOutput = true;
            info.RedirectStandardError = true;
            info.EnvironmentVariables["HOME"] = home;
            info.EnvironmentVariables["XDG_CONFIG_HOME"] = home;
            process = new Process();
            process.StartInfo = info;
            process.OutputDataReceived += (sender, e) => Seen(e.Data);
            process.ErrorDataReceived += (sender, e) => Seen(e.Data);
            process.Start();
            process.BeginOutputReadLine();
            process.BeginErrorReadLine();
            Wait.Until("the relay's game address", () => Port != 0 || process.HasExited);
            Assert.AreNotEqual(0, Port, "the relay did not start: " + Output);
        }

        public int Port { get { return Volatile.Read(ref port); } }

        public Uri GameUrl { get { return new Uri("ws://127.0.0.1:" + Port + "/ws/game"); } }

        public string Output { get { lock (output) { return output.ToString(); } } }

        private void Seen(string line)
        {
            if (line == null)
            {
                return;
            }
            lock (output)
            {
                output.AppendLine(line);
            }
            Match m = GameLine.Match(line);
            if (m.Success)
            {
                Volatile.Write(ref port, int.Parse(m.Groups[1].Value));
            }
        }

        // SIGTERM, as a user's Ctrl+C: the relay closes its sockets and exits 0.
        public void Stop()
        {
            if (process.HasExited)
            {
                return;
            }
            using (Process kill = Process.Start("kill", "-TERM " + process.Id))
            {
                kill.WaitForExit();
            }
            if (!process.WaitForExit(20000))
            {
                process.Kill();
                Assert.Fail("the relay did not stop on SIGTERM");
            }
            process.WaitForExit();  // the output readers are done
            Assert.AreEqual(0, process.ExitCode, Output);
        }

        public void Dispose()
        {
            try
            {
                if (!process.HasExited)
                {
                    process.Kill();
                    process.WaitForExit();
                }
            }
            finally
            {
                process.Dispose();
                Directory.Delete(home, true);
            }
        }
    }

    // A phone without a page: a plain WebSocket on /ws/controller.
    internal sealed class Pad : IDisposable
    {
        private readonly ClientWebSocket socket = new ClientWebSocket();

        public Pad(int port)
        {
            socket.ConnectAsync(new Uri("ws://127.0.0.1:" + port + "/ws/controller"), CancellationToken.None).Wait();
        }

        public void Send(string text)
        {
            byte[] bytes = Encoding.UTF8.GetBytes(text);
            socket.SendAsync(new ArraySegment<byte>(bytes), WebSocketMessageType.Text, true, CancellationToken.None).Wait();
        }

        public void Close()
        {
            socket.CloseAsync(WebSocketCloseStatus.NormalClosure, "", CancellationToken.None).Wait();
        }

        public void Dispose()
        {
            socket.Dispose();
        }
    }

    internal static class Ports
    {
        // A run of `count` ports that are free on loopback right now.
        public static int FreeRun(int count)
        {
            Random random = new Random();
            for (int attempt = 0; attempt < 200; attempt++)
            {
                int first = random.Next(20000, 60000);
                bool free = true;
                for (int p = first; p < first + count && free; p++)
                {
                    TcpListener probe = new TcpListener(IPAddress.Loopback, p);
                    try
                    {
                        probe.Start();
                    }
                    catch (SocketException)
                    {
                        free = false;
                    }
                    finally
                    {
                        probe.Stop();
                    }
                }
                if (free)
                {
                    return first;
                }
            }
            Assert.Fail("no run of free ports");
            return 0;
        }
    }

    // A loopback server that answers every connection with `respond`.
    internal sealed class FakeServer : IDisposable
    {
        private readonly TcpListener listener;
        private readonly Action<NetworkStream, string> respond;
        private readonly List<TcpClient> clients = new List<TcpClient>();
        private readonly List<TimeSpan> accepted = new List<TimeSpan>();
        private readonly Stopwatch clock = Stopwatch.StartNew();
        private int connections;

        public FakeServer(int port, Action<NetworkStream, string> respond)
        {
            this.respond = respond;
            listener = new TcpListener(IPAddress.Loopback, port);
            listener.Start();
            Thread thread = new Thread(Accept);
            thread.IsBackground = true;
            thread.Start();
        }

        public int Port { get { return ((IPEndPoint)listener.LocalEndpoint).Port; } }

        public int Connections { get { return Volatile.Read(ref connections); } }

        // When each connection was accepted, from the server's start.
        public List<TimeSpan> Accepted
        {
            get { lock (accepted) { return new List<TimeSpan>(accepted); } }
        }

        private void Accept()
        {
            for (;;)
            {
                TcpClient client;
                try
                {
                    client = listener.AcceptTcpClient();
                }
                catch (Exception)
                {
                    return;  // stopped
                }
                lock (accepted)
                {
                    accepted.Add(clock.Elapsed);
                }
                lock (clients)
                {
                    clients.Add(client);
                }
                Interlocked.Increment(ref connections);
                Thread serve = new Thread(() => Serve(client));
                serve.IsBackground = true;
                serve.Start();
            }
        }

        private void Serve(TcpClient client)
        {
            try
            {
                NetworkStream stream = client.GetStream();
                respond(stream, ReadRequest(stream));
            }
            catch (Exception)
            {
                // The client went away; the test judges what it saw.
            }
        }

        private static string ReadRequest(NetworkStream stream)
        {
            StringBuilder request = new StringBuilder();
            while (!request.ToString().EndsWith("\r\n\r\n", StringComparison.Ordinal))
            {
                int b = stream.ReadByte();
                if (b < 0)
                {
                    throw new IOException("closed before the request ended");
                }
                request.Append((char)b);
            }
            return request.ToString();
        }

        public static void AnswerJson(NetworkStream stream, string body)
        {
            byte[] bytes = Encoding.UTF8.GetBytes(body);
            string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + bytes.Length +
                          "\r\nConnection: close\r\n\r\n";
            stream.Write(Encoding.ASCII.GetBytes(head), 0, head.Length);
            stream.Write(bytes, 0, bytes.Length);
            stream.Flush();
        }

        // Completes a WebSocket opening handshake as a server.
        public static void AcceptWebSocket(NetworkStream stream, string request)
        {
            Match key = Regex.Match(request, @"Sec-WebSocket-Key:\s*(\S+)", RegexOptions.IgnoreCase);
            Assert.IsTrue(key.Success, request);
            string accept;
            using (SHA1 sha1 = SHA1.Create())
            {
                accept = Convert.ToBase64String(sha1.ComputeHash(Encoding.ASCII.GetBytes(
                    key.Groups[1].Value + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")));
            }
            string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                          "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
            stream.Write(Encoding.ASCII.GetBytes(head), 0, head.Length);
        }

        // One unmasked server frame.
        public static void Frame(NetworkStream stream, int opcode, byte[] payload, bool fin)
        {
            List<byte> frame = new List<byte>();
            frame.Add((byte)((fin ? 0x80 : 0) | opcode));
            if (payload.Length < 126)
            {
                frame.Add((byte)payload.Length);
            }
            else
            {
                frame.Add(126);
                frame.Add((byte)(payload.Length >> 8));
                frame.Add((byte)payload.Length);
            }
            frame.AddRange(payload);
            stream.Write(frame.ToArray(), 0, frame.Count);
            stream.Flush();
        }

        public static void Text(NetworkStream stream, string text)
        {
            Frame(stream, 1, Encoding.UTF8.GetBytes(text), true);
        }

        // A close frame with its status code.
        public static void Close(NetworkStream stream, int status)
        {
            Frame(stream, 8, new[] { (byte)(status >> 8), (byte)status }, true);
        }

        // One masked client frame, unmasked; an IOException when the client
        // closed the connection or sent nothing for 20 s.
        public static ClientFrame ReadFrame(NetworkStream stream)
        {
            stream.ReadTimeout = (int)Wait.Long.TotalMilliseconds;
            byte[] head = ReadExactly(stream, 2);
            Assert.AreEqual(0x80, head[1] & 0x80, "a client's frame is masked");
            int length = head[1] & 0x7F;
            if (length == 126)
            {
                byte[] extended = ReadExactly(stream, 2);
                length = (extended[0] << 8) | extended[1];
            }
            Assert.That(length, Is.LessThan(126 * 256), "a short frame");
            byte[] mask = ReadExactly(stream, 4);
            byte[] payload = ReadExactly(stream, length);
            for (int i = 0; i < payload.Length; i++)
            {
                payload[i] ^= mask[i % 4];
            }
            return new ClientFrame(head[0] & 0x0F, payload);
        }

        private static byte[] ReadExactly(NetworkStream stream, int count)
        {
            byte[] bytes = new byte[count];
            for (int got = 0; got < count;)
            {
                int n = stream.Read(bytes, got, count - got);
                if (n <= 0)
                {
                    throw new IOException("the client closed the connection");
                }
                got += n;
            }
            return bytes;
        }

        public void Dispose()
        {
            listener.Stop();
            lock (clients)
            {
                foreach (TcpClient client in clients)
                {
                    client.Close();
                }
            }
        }
    }

    internal sealed class ClientFrame
    {
        public ClientFrame(int opcode, byte[] payload)
        {
            Opcode = opcode;
            Payload = payload;
        }

        public int Opcode { get; }
        public byte[] Payload { get; }

        // The status code of a close frame; 0 without one.
        public int Status => Payload.Length >= 2 ? (Payload[0] << 8) | Payload[1] : 0;
    }

    // What a client's events reported, in order.
    internal sealed class Events
    {
        private readonly List<string> seen = new List<string>();

        public Events(FlyvaneClient client)
        {
            client.StateReceived += s => Add("state " + s.Buttons);
            client.PresenceChanged += on => Add(on ? "on" : "off");
            client.ConnectionChanged += open => Add(open ? "open" : "closed");
        }

        private void Add(string what)
        {
            lock (seen)
            {
                seen.Add(what);
            }
        }

        public List<string> All
        {
            get { lock (seen) { return new List<string>(seen); } }
        }

        public int Count(string what)
        {
            return All.FindAll(s => s == what).Count;
        }
    }

    [TestFixture]
    public class ControllerStateTests
    {
        private static ControllerState State(uint buttons, params float[] axes)
        {
            float[] all = new float[8];
            Array.Copy(axes, all, axes.Length);
            return new ControllerState(all, buttons, DateTime.UtcNow, Stopwatch.GetTimestamp());
        }

        [Test]
        public void NamedAccessorsFollowTheGuidesIndexMapAndSigns()
        {
            // The page's first frame: stick down (idle), ACRO and NORMAL.
            ControllerState first = State(1056, 0f, 1f);
            Assert.AreEqual(0f, first.Throttle, "+1 on axis 1 is idle");
            Assert.AreEqual(1f, first.ThrottleStick);
            Assert.AreEqual(FlightMode.Acro, first.FlightMode);
            Assert.AreEqual(HudMode.Normal, first.HudMode);
            Assert.IsFalse(first.Gps || first.L1 || first.R1 || first.A || first.B || first.Reset);

            ControllerState full = State(1061, 0.125f, -1f, -0.8f, 0.3f);
            Assert.AreEqual(1f, full.Throttle, "-1 on axis 1 is full throttle");
            Assert.AreEqual(0.125f, full.Yaw, "axis 0, right positive");
            Assert.AreEqual(-0.8f, full.Roll, "axis 2, right positive");
            Assert.AreEqual(0.3f, full.Pitch, "axis 3, screen-down positive");
            Assert.IsTrue(full.L1 && full.A, "1061 = L1 + A + ACRO + NORMAL");
            Assert.IsFalse(full.R1 || full.B);
            Assert.AreEqual(0.5f, State(0, 0f, 0f).Throttle, "0 is half throttle");

            var cases = new[]
            {
                new { Bit = 1, Check = (Func<ControllerState, bool>)(s => s.R1) },
                new { Bit = 3, Check = (Func<ControllerState, bool>)(s => s.B) },
                new { Bit = 4, Check = (Func<ControllerState, bool>)(s => s.Reset) },
                new { Bit = 6, Check = (Func<ControllerState, bool>)(s => s.FlightMode == FlightMode.Angle) },
                new { Bit = 7, Check = (Func<ControllerState, bool>)(s => s.FlightMode == FlightMode.Horizon) },
                new { Bit = 8, Check = (Func<ControllerState, bool>)(s => s.FlightMode == FlightMode.Turtle) },
                new { Bit = 9, Check = (Func<ControllerState, bool>)(s => s.HudMode == HudMode.Racing) },
                new { Bit = 11, Check = (Func<ControllerState, bool>)(s => s.HudMode == HudMode.Clean) },
                new { Bit = 12, Check = (Func<ControllerState, bool>)(s => s.Gps) },
            };
            foreach (var c in cases)
            {
                Assert.IsTrue(c.Check(State(1u << c.Bit)), "bit " + c.Bit);
                Assert.IsTrue(State(1u << c.Bit).IsPressed((Button)c.Bit), "bit " + c.Bit);
                Assert.IsFalse(c.Check(State(~(1u << c.Bit) & 0x1Fu)), "without bit " + c.Bit);
            }
            ControllerState neutral = ControllerState.Neutral;
            Assert.AreEqual(FlightMode.NotSet, neutral.FlightMode, "the neutral state selects nothing");
            Assert.AreEqual(HudMode.NotSet, neutral.HudMode);
            Assert.AreEqual(8, neutral.Axes.Count);
            Assert.AreEqual(0f, default(ControllerState).Yaw, "an empty snapshot reads as zero");
        }

        [Test]
        public void AxesAreAReadOnlyCopy()
        {
            float[] source = { 0.5f, 1f, 0f, 0f, 0f, 0f, 0f, 0f };
            ControllerState made = new ControllerState(source, 1056u, DateTime.UtcNow, 0L);
            source[0] = -1f;
            Assert.AreEqual(0.5f, made.Axes[0], "the state keeps its own copy");

            ControllerState received;
            bool connected;
            Assert.AreEqual(FlyvaneClient.MessageKind.State, FlyvaneClient.ParseMessage(
                "{\"type\":\"state\",\"axes\":[0.5,1,0,0,0,0,0,0],\"buttons\":1056}", 0L, DateTime.UtcNow,
                out received, out connected));
            foreach (ControllerState state in new[] { made, received, ControllerState.Neutral })
            {
                Assert.AreEqual(ControllerState.AxisCount, state.Axes.Count);
                Assert.IsNull(state.Axes as float[], "no array to write through");
                Assert.Throws<NotSupportedException>(() => ((IList<float>)state.Axes)[0] = 0.25f);
            }
            Assert.AreEqual(new[] { 0.5f, 1f, 0f, 0f, 0f, 0f, 0f, 0f }, received.Axes);
            Assert.AreEqual(0f, ControllerState.Neutral.Axes[0], "the shared neutral axes stay zero");
            Assert.Throws<ArgumentException>(() => new ControllerState(new float[7], 0u, DateTime.UtcNow, 0L));
            Assert.Throws<ArgumentException>(() => new ControllerState(null, 0u, DateTime.UtcNow, 0L));
        }
    }

    [TestFixture]
    public class FlyvaneClientTests
    {
        private const string Phone = "{\"type\":\"state\",\"axes\":[0.1250,-0.5000,-0.8000,0.3000,0,0,0,-0.0000],\"buttons\":4745}";

        [Test]
        public void StatesAndPresenceArriveFromTheRelay()
        {
            using (Relay relay = new Relay(Ports.FreeRun(1)))
            using (FlyvaneClient client = new FlyvaneClient(relay.GameUrl))
            {
                Events events = new Events(client);
                ControllerState state;
                Assert.IsFalse(client.TryGetState(out state), "nothing before a state arrived");
                client.Start();
                client.Start();  // again: nothing more
                Wait.Until("the greeting", () => client.TryGetState(out state));
                Assert.AreEqual(new float[8], state.Axes, "the current state: neutral");
                Assert.AreEqual(0u, state.Buttons);
                Assert.IsFalse(client.ControllerConnected);
                Assert.IsTrue(client.IsConnected);

                using (Pad pad = new Pad(relay.Port))
                {
                    DateTime before = DateTime.UtcNow;
                    pad.Send(Phone);
                    Wait.Until("the phone's state", () => client.TryGetState(out state) && state.Buttons == 4745u);
                    Wait.Until("presence on", () => client.ControllerConnected);
                    Assert.AreEqual(new[] { 0.125f, -0.5f, -0.8f, 0.3f, 0f, 0f, 0f, 0f }, state.Axes);
                    Assert.AreEqual(0.75f, state.Throttle);
                    Assert.That(state.ReceivedUtc, Is.GreaterThanOrEqualTo(before.AddSeconds(-1)));
                    Assert.That(state.ReceivedTimestamp, Is.GreaterThan(0L));
                    pad.Close();
                }
                Wait.Until("presence off", () => !client.ControllerConnected);
                Wait.Until("the neutral state", () => client.TryGetState(out state) && state.Buttons == 0u);
                Wait.Until("the off event", () => events.Count("off") == 1);
                // The greeting's presence off changes nothing: it was off.
                Assert.AreEqual(new List<string> { "open", "state 0", "on", "state 4745", "state 0", "off" }, events.All);
            }
        }

        [Test]
        public void ReconnectsAfterTheRelayStopsAndStartsAgainOnTheSamePort()
        {
            int port = Ports.FreeRun(1);
            using (FlyvaneClient client = new FlyvaneClient(new Uri("ws://127.0.0.1:" + port + "/ws/game")))
            {
                Events events = new Events(client);
                using (Relay relay = new Relay(port))
                {
                    Assert.AreEqual(port, relay.Port);
                    client.Start();
                    Wait.Until("the first connection", () => client.IsConnected);
                    using (Pad pad = new Pad(port))
                    {
                        pad.Send(Phone);
                        Wait.Until("presence on", () => client.ControllerConnected);
                        relay.Stop();
                    }
                }
                Wait.Until("the drop", () => !client.IsConnected);
                Assert.IsFalse(client.ControllerConnected, "a closed socket is presence off");
                Thread.Sleep(1500);  // a few failed attempts while nothing listens
                using (Relay relay = new Relay(port))
                {
                    Assert.AreEqual(port, relay.Port, relay.Output);
                    Wait.Until("the connection again", () => client.IsConnected);
                    using (Pad pad = new Pad(port))
                    {
                        pad.Send("{\"type\":\"state\",\"axes\":[0,1,0,0,0,0,0,0],\"buttons\":1056}");
                        ControllerState state = default(ControllerState);
                        Wait.Until("a state after the reconnection", () => client.TryGetState(out state) && state.Buttons == 1056u);
                        Assert.IsTrue(client.ControllerConnected);
                    }
                }
                Assert.AreEqual(2, events.Count("open"), string.Join(", ", events.All));
            }
        }

        [Test]
        public void DiscoveryFindsARelayThatFellBackToAHigherPort()
        {
            int first = Ports.FreeRun(FlyvaneClient.CandidatePortCount + 1);
            // The preferred port answers /api/ping, but as another program;
            // the next one as a Flyvane from the future.
            using (new FakeServer(first, (s, r) => FakeServer.AnswerJson(s, "{\"app\":\"something-else\",\"proto\":1}")))
            using (new FakeServer(first + 1, (s, r) => FakeServer.AnswerJson(s, "{\"proto\":2,\"app\":\"flyvane-direct-connect\"}")))
            {
                Uri none = FlyvaneClient.DiscoverAsync("127.0.0.1", first, 1, TimeSpan.FromSeconds(5)).Result;
                Assert.IsNull(none, "another program is not Flyvane");
                AggregateException newer = Assert.Throws<AggregateException>(
                    () => FlyvaneClient.DiscoverAsync("127.0.0.1", first + 1, 1, TimeSpan.FromSeconds(5)).Wait());
                Assert.IsInstanceOf<FlyvaneProtocolException>(newer.InnerException);
                Assert.AreEqual(2L, ((FlyvaneProtocolException)newer.InnerException).Proto);

                using (Relay relay = new Relay(first))
                {
                    Assert.That(relay.Port, Is.GreaterThan(first + 1), "the relay fell back");
                    Uri found = FlyvaneClient.DiscoverAsync("127.0.0.1", first, FlyvaneClient.CandidatePortCount,
                                                            TimeSpan.FromSeconds(5)).Result;
                    Assert.AreEqual(relay.GameUrl, found);
                    using (FlyvaneClient client = new FlyvaneClient(found))
                    {
                        client.Start();
                        ControllerState state;
                        Wait.Until("the greeting from the found relay", () => client.TryGetState(out state));
                    }
                }
            }
            Assert.AreEqual(8765, FlyvaneClient.DefaultPort, "the guide's default port");
            Assert.AreEqual(20, FlyvaneClient.CandidatePortCount, "the guide's 8765 ... 8784");
        }

        [Test]
        public void OnlyAWholePositiveProtoIsAProtocol()
        {
            var cases = new[]
            {
                new { Body = "{\"app\":\"flyvane-direct-connect\",\"proto\":1}", Proto = 1L },
                new { Body = "{\"proto\":2,\"app\":\"flyvane-direct-connect\",\"version\":\"9\"}", Proto = 2L },
                new { Body = "{\"app\":\"flyvane-direct-connect\",\"proto\":1.0}", Proto = 1L },
                new { Body = "{\"app\":\"flyvane-direct-connect\",\"proto\":1e0}", Proto = 1L },
                new { Body = "{\"app\":\"flyvane-direct-connect\",\"proto\":1.5}", Proto = 0L },
                new { Body = "{\"app\":\"flyvane-direct-connect\",\"proto\":0.999}", Proto = 0L },
                new { Body = "{\"app\":\"flyvane-direct-connect\",\"proto\":2.5}", Proto = 0L },
                new { Body = "{\"app\":\"flyvane-direct-connect\",\"proto\":0}", Proto = 0L },
                new { Body = "{\"app\":\"flyvane-direct-connect\",\"proto\":-1}", Proto = 0L },
                new { Body = "{\"app\":\"flyvane-direct-connect\",\"proto\":2147483648}", Proto = 0L },
                new { Body = "{\"app\":\"flyvane-direct-connect\",\"proto\":\"1\"}", Proto = 0L },
                new { Body = "{\"app\":\"flyvane-direct-connect\"}", Proto = 0L },
                new { Body = "{\"app\":\"something-else\",\"proto\":1}", Proto = 0L },
                new { Body = "{\"proto\":1}", Proto = 0L },
                new { Body = "[{\"app\":\"flyvane-direct-connect\",\"proto\":1}]", Proto = 0L },
                new { Body = "not json", Proto = 0L },
            };
            foreach (var c in cases)
            {
                Assert.AreEqual(c.Proto, FlyvaneClient.PingProto(c.Body), c.Body);
            }
            // And through discovery: a fractional proto is neither protocol 1
            // nor a newer one to report.
            int first = Ports.FreeRun(2);
            using (new FakeServer(first, (s, r) => FakeServer.AnswerJson(s, "{\"app\":\"flyvane-direct-connect\",\"proto\":1.5}")))
            using (new FakeServer(first + 1, (s, r) => FakeServer.AnswerJson(s, "{\"app\":\"flyvane-direct-connect\",\"proto\":1}")))
            {
                Assert.IsNull(FlyvaneClient.DiscoverAsync("127.0.0.1", first, 1, TimeSpan.FromSeconds(5)).Result);
                Assert.AreEqual(new Uri("ws://127.0.0.1:" + (first + 1) + "/ws/game"),
                                FlyvaneClient.DiscoverAsync("127.0.0.1", first, 2, TimeSpan.FromSeconds(5)).Result,
                                "the whole protocol 1 on the next port");
            }
        }

        [Test]
        public void TheRetryDelayDoublesUpToItsCeiling()
        {
            TimeSpan initial = TimeSpan.FromMilliseconds(500);
            TimeSpan max = TimeSpan.FromSeconds(4);
            var cases = new[]
            {
                new { Current = 500, Next = 1000 },
                new { Current = 1000, Next = 2000 },
                new { Current = 2000, Next = 4000 },
                new { Current = 3000, Next = 4000 },
                new { Current = 4000, Next = 4000 },
                new { Current = 0, Next = 500 },
                new { Current = 100, Next = 500 },
            };
            foreach (var c in cases)
            {
                Assert.AreEqual(TimeSpan.FromMilliseconds(c.Next),
                                FlyvaneClient.NextRetryDelay(TimeSpan.FromMilliseconds(c.Current), initial, max),
                                "after " + c.Current + " ms");
            }
        }

        // A server that takes each connection and drops it at once, without a
        // close frame: every drop is reported, and the attempts spread out.
        [Test]
        public void AfterEachDropTheClientWaitsTwiceAsLongAndReportsTheDrop()
        {
            using (FakeServer server = new FakeServer(0, (stream, request) =>
            {
                FakeServer.AcceptWebSocket(stream, request);
                FakeServer.Text(stream, "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":0}");
                stream.Close();
            }))
            using (FlyvaneClient client = new FlyvaneClient(new Uri("ws://127.0.0.1:" + server.Port + "/ws/game")))
            {
                client.InitialRetryDelay = TimeSpan.FromMilliseconds(100);
                client.MaxRetryDelay = TimeSpan.FromMilliseconds(800);
                Events events = new Events(client);
                client.Start();
                Wait.Until("six attempts", () => server.Connections >= 6);
                Wait.Until("the sixth drop", () => events.Count("closed") >= 6);
                client.Dispose();

                // Each wait ends no sooner than its delay; a server thread that
                // records one attempt late makes the next gap look shorter, hence the margin.
                int[] delays = { 100, 200, 400, 800, 800 };
                List<TimeSpan> accepted = server.Accepted;
                for (int i = 0; i < delays.Length; i++)
                {
                    double gap = (accepted[i + 1] - accepted[i]).TotalMilliseconds;
                    Assert.That(gap, Is.GreaterThanOrEqualTo(delays[i] * 0.6), "the wait before attempt " + (i + 2));
                }
                List<string> links = events.All.FindAll(e => e == "open" || e == "closed");
                for (int i = 0; i < links.Count; i++)
                {
                    Assert.AreEqual(i % 2 == 0 ? "open" : "closed", links[i], string.Join(", ", events.All));
                }
                Assert.IsFalse(client.IsConnected);
            }
        }

        [Test]
        public void TheServersCloseIsAnsweredAtOnce()
        {
            ClientFrame answer = null;
            Stopwatch waited = new Stopwatch();
            using (FakeServer server = new FakeServer(0, (stream, request) =>
            {
                FakeServer.AcceptWebSocket(stream, request);
                FakeServer.Text(stream, "{\"type\":\"controller\",\"connected\":true}");
                FakeServer.Close(stream, 1001);
                waited.Start();
                ClientFrame frame = FakeServer.ReadFrame(stream);
                waited.Stop();
                Volatile.Write(ref answer, frame);
                stream.Close();
            }))
            using (FlyvaneClient client = new FlyvaneClient(new Uri("ws://127.0.0.1:" + server.Port + "/ws/game")))
            {
                Events events = new Events(client);
                client.Start();
                Wait.Until("the client's answer", () => Volatile.Read(ref answer) != null);
                Assert.AreEqual(8, answer.Opcode, "a close frame");
                Assert.AreEqual(1000, answer.Status);
                // The relay waits 5 s for it before cutting the socket.
                Assert.That(waited.Elapsed, Is.LessThan(TimeSpan.FromSeconds(5)));
                Wait.Until("the close", () => events.Count("closed") == 1);
                Assert.AreEqual(new List<string> { "open", "on", "closed", "off" }, events.All.GetRange(0, 4));
            }
        }

        [Test]
        public void DisposeClosesWithACloseFrameWithoutWaitingForIt()
        {
            ClientFrame closing = null;
            using (FakeServer server = new FakeServer(0, (stream, request) =>
            {
                FakeServer.AcceptWebSocket(stream, request);
                FakeServer.Text(stream, "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":0}");
                ClientFrame frame = FakeServer.ReadFrame(stream);
                Volatile.Write(ref closing, frame);
                FakeServer.Close(stream, frame.Status);
                stream.ReadByte();  // until the client lets go
            }))
            {
                FlyvaneClient client = new FlyvaneClient(new Uri("ws://127.0.0.1:" + server.Port + "/ws/game"));
                client.Start();
                ControllerState state;
                Wait.Until("the greeting", () => client.TryGetState(out state));
                Stopwatch clock = Stopwatch.StartNew();
                Task closed = client.DisposeAsync().AsTask();
                Assert.That(clock.Elapsed, Is.LessThan(TimeSpan.FromSeconds(1)), "Dispose returns at once");
                Wait.Until("the end of the closing handshake", () => closed.IsCompleted);
                Assert.IsNotNull(closing, "the server saw a frame");
                Assert.AreEqual(8, closing.Opcode, "a close frame");
                Assert.AreEqual(1000, closing.Status);
                Assert.AreEqual(1, server.Connections);
            }
        }

        // Mono's own ConnectAsync would wait for the upgrade's answer for good.
        [Test]
        public void AnAttemptTheServerNeverAnswersIsGivenUpAfterConnectTimeout()
        {
            using (ManualResetEvent release = new ManualResetEvent(false))
            using (FakeServer server = new FakeServer(0, (stream, request) => release.WaitOne()))
            using (FlyvaneClient client = new FlyvaneClient(new Uri("ws://127.0.0.1:" + server.Port + "/ws/game")))
            {
                client.ConnectTimeout = TimeSpan.FromMilliseconds(300);
                client.InitialRetryDelay = TimeSpan.FromMilliseconds(100);
                Events events = new Events(client);
                client.Start();
                Wait.Until("a second attempt", () => server.Connections >= 2);
                Assert.IsFalse(client.IsConnected);
                Assert.AreEqual(0, events.All.Count, string.Join(", ", events.All));
                release.Set();
            }
        }

        // A server that never answers neither holds up Dispose nor keeps the
        // socket past CloseTimeout.
        [Test]
        public void DisposeReturnsAtOnceWhateverTheServerDoes()
        {
            TimeSpan closeTimeout = TimeSpan.FromSeconds(3);
            var cases = new[]
            {
                new { What = "a server that never answers the upgrade", Upgrade = false },
                new { What = "a server that never answers the close", Upgrade = true },
            };
            foreach (var c in cases)
            {
                using (ManualResetEvent release = new ManualResetEvent(false))
                using (FakeServer server = new FakeServer(0, (stream, request) =>
                {
                    if (c.Upgrade)
                    {
                        FakeServer.AcceptWebSocket(stream, request);
                        FakeServer.Text(stream, "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":0}");
                    }
                    release.WaitOne();  // reads nothing, sends nothing
                }))
                {
                    FlyvaneClient client = new FlyvaneClient(new Uri("ws://127.0.0.1:" + server.Port + "/ws/game"));
                    client.CloseTimeout = closeTimeout;
                    client.ConnectTimeout = TimeSpan.FromSeconds(30);
                    client.Start();
                    ControllerState state;
                    Wait.Until(c.What, () => c.Upgrade ? client.TryGetState(out state) : server.Connections == 1);
                    Stopwatch clock = Stopwatch.StartNew();
                    Task closed = client.DisposeAsync().AsTask();
                    Assert.That(clock.Elapsed, Is.LessThan(TimeSpan.FromSeconds(1)), c.What);
                    Wait.Until(c.What + ": the socket let go", () => closed.IsCompleted);
                    if (c.Upgrade)
                    {
                        Assert.That(clock.Elapsed, Is.GreaterThan(closeTimeout - TimeSpan.FromMilliseconds(100)),
                                    "the server was given CloseTimeout to answer");
                    }
                    Assert.AreEqual(1, server.Connections, c.What);
                    release.Set();
                }
            }
        }

        [Test]
        public void MalformedAndUnknownMessagesAreIgnoredWithoutLosingTheConnection()
        {
            string nested = new string('[', 1000) + new string(']', 1000);
            string[] bad =
            {
                "not json",
                "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0],\"buttons\":1}",
                "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0,0],\"buttons\":1}",
                "{\"type\":\"state\",\"axes\":[1.5,0,0,0,0,0,0,0],\"buttons\":1}",
                "{\"type\":\"state\",\"axes\":[\"0\",0,0,0,0,0,0,0],\"buttons\":1}",
                "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":-1}",
                "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":1.5}",
                "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":4294967296}",
                "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0]}",
                "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":1} trailing",
                "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":01}",
                "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":1,}",
                "{\"type\":\"controller\",\"connected\":\"false\"}",
                "{\"type\":\"controller\"}",
                "{\"type\":\"weather\",\"rain\":true}",
                "[{\"type\":\"controller\",\"connected\":false}]",
                "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":1",
                nested,
                "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":1,\"pad\":\"" + new string('x', 5000) + "\"}",
            };
            using (FakeServer server = new FakeServer(0, (stream, request) =>
            {
                FakeServer.AcceptWebSocket(stream, request);
                FakeServer.Text(stream, "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0],\"buttons\":0}");
                FakeServer.Text(stream, "{\"type\":\"controller\",\"connected\":true}");
                foreach (string text in bad)
                {
                    FakeServer.Text(stream, text);
                }
                FakeServer.Frame(stream, 2, Encoding.UTF8.GetBytes("{\"type\":\"controller\",\"connected\":false}"), true);
                FakeServer.Frame(stream, 9, Encoding.UTF8.GetBytes("ping"), true);
                // A valid state in three fragments, members in another order,
                // spaces and an unknown member: kept.
                FakeServer.Frame(stream, 1, Encoding.UTF8.GetBytes("{ \"buttons\" : 7, \"extra\":{\"a\":[null]},"), false);
                FakeServer.Frame(stream, 0, Encoding.UTF8.GetBytes(" \"axes\":[0.5,-1,1,0,0,0,0,-0.0000],"), false);
                FakeServer.Frame(stream, 0, Encoding.UTF8.GetBytes("\"type\":\"state\"}"), true);
                FakeServer.Text(stream, "{\"type\":\"state\",\"axes\":[0,0,0,0,0,0,0,0.25],\"buttons\":99}");
                // Stay open until the client goes.
                stream.ReadByte();
            }))
            using (FlyvaneClient client = new FlyvaneClient(new Uri("ws://127.0.0.1:" + server.Port + "/ws/game")))
            {
                Events events = new Events(client);
                client.Start();
                ControllerState state = default(ControllerState);
                Wait.Until("the last state", () => client.TryGetState(out state) && state.Buttons == 99u);
                Assert.AreEqual(0.25f, state.Axes[7]);
                Assert.IsTrue(client.ControllerConnected, "no bad message turned presence off");
                Assert.IsTrue(client.IsConnected);
                Assert.AreEqual(1, server.Connections, "never reconnected");
                Assert.AreEqual(new List<string> { "open", "state 0", "on", "state 7", "state 99" }, events.All);
            }
        }

        [Test]
        public void DisposeStopsAtOnceAndRaisesNothingAfterwards()
        {
            using (Relay relay = new Relay(Ports.FreeRun(1)))
            {
                FlyvaneClient client = new FlyvaneClient(relay.GameUrl);
                Events events = new Events(client);
                client.Start();
                Wait.Until("the connection", () => client.IsConnected);
                Stopwatch clock = Stopwatch.StartNew();
                client.Dispose();
                Assert.That(clock.Elapsed, Is.LessThan(TimeSpan.FromSeconds(5)));
                int seen = events.All.Count;
                using (Pad pad = new Pad(relay.Port))
                {
                    pad.Send(Phone);
                    Thread.Sleep(300);  // time for a state that must not come
                }
                Assert.AreEqual(seen, events.All.Count, string.Join(", ", events.All));
                Assert.Throws<ObjectDisposedException>(() => client.Start());
                client.Dispose();  // again: nothing
                Assert.Throws<ArgumentException>(() => new FlyvaneClient(new Uri("http://127.0.0.1:8765/ws/game")));
            }
        }
    }
}
