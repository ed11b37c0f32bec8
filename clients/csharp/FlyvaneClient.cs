// Flyvane Direct Connect client for Unity and .NET games: one file, nothing
// beyond .NET Standard 2.1 (ClientWebSocket, HttpClient). Drop it into a
// project as it is. The protocol it reads is docs/direct-connect.md.

using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Net.Http;
using System.Net.Sockets;
using System.Net.WebSockets;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Flyvane.DirectConnect
{
    /// <summary>Selected flight mode: the "MODO DE VOO" group, bits 5 to 8.</summary>
    public enum FlightMode
    {
        /// <summary>No bit of the group set: only in the neutral state, that is, no controller.</summary>
        NotSet = 0,
        Acro,
        Angle,
        Horizon,
        Turtle,
    }

    /// <summary>Selected HUD: the "HUD NA TELA" group, bits 9 to 11.</summary>
    public enum HudMode
    {
        /// <summary>No bit of the group set: only in the neutral state, that is, no controller.</summary>
        NotSet = 0,
        /// <summary>"RACING" (bit 9).</summary>
        Racing,
        /// <summary>"NORMAL" (bit 10), selected at start.</summary>
        Normal,
        /// <summary>"NENHUM", tag "LIMPO": no HUD (bit 11).</summary>
        Clean,
    }

    /// <summary>The bit index of each control of the controller page.</summary>
    public enum Button
    {
        L1 = 0,
        R1 = 1,
        A = 2,
        B = 3,
        /// <summary>"REINICIAR" (restart).</summary>
        Reset = 4,
        Acro = 5,
        Angle = 6,
        Horizon = 7,
        Turtle = 8,
        HudRacing = 9,
        HudNormal = 10,
        HudClean = 11,
        Gps = 12,
    }

    /// <summary>
    /// One state as the server sent it: 8 axes from -1 to +1 and the 32-bit
    /// button mask, with the time it arrived. An immutable snapshot.
    /// <para>
    /// Failsafe: when <see cref="FlyvaneClient.ControllerConnected"/> is false
    /// nobody is flying; treat the state as neutral (cut or hold the
    /// throttle, level out, pause). Do not apply the values as they stand:
    /// on the neutral state axis 1 is 0, which reads as half throttle.
    /// </para>
    /// </summary>
    public struct ControllerState
    {
        public const int AxisCount = 8;

        // Read-only, so one list serves every neutral state.
        private static readonly ReadOnlyCollection<float> NoAxes = new ReadOnlyCollection<float>(new float[AxisCount]);

        /// <summary>Copies <paramref name="axes"/>: the state never changes afterwards.</summary>
        public ControllerState(IReadOnlyList<float> axes, uint buttons, DateTime receivedUtc, long receivedTimestamp)
            : this(Copy(axes), buttons, receivedUtc, receivedTimestamp)
        {
        }

        private ControllerState(ReadOnlyCollection<float> axes, uint buttons, DateTime receivedUtc, long receivedTimestamp)
        {
            Axes = axes;
            Buttons = buttons;
            ReceivedUtc = receivedUtc;
            ReceivedTimestamp = receivedTimestamp;
        }

        /// <summary>
        /// Axis 0 to 7. Right and screen-down are positive on both sticks.
        /// Null only in <c>default(ControllerState)</c>, whose named accessors read 0.
        /// </summary>
        public IReadOnlyList<float> Axes { get; }

        /// <summary>Bit i is set while button i is pressed or selected.</summary>
        public uint Buttons { get; }

        /// <summary>When the message arrived, UTC.</summary>
        public DateTime ReceivedUtc { get; }

        /// <summary>When the message arrived, as <see cref="Stopwatch.GetTimestamp"/>: for intervals.</summary>
        public long ReceivedTimestamp { get; }

        /// <summary>Every axis 0, no button: what the server sends just before presence goes off.</summary>
        public static ControllerState Neutral => new ControllerState(NoAxes, 0u, DateTime.MinValue, 0L);

        // The parser's own array, handed over without a copy.
        internal static ControllerState Received(float[] axes, uint buttons, DateTime receivedUtc, long receivedTimestamp) =>
            new ControllerState(new ReadOnlyCollection<float>(axes), buttons, receivedUtc, receivedTimestamp);

        private static ReadOnlyCollection<float> Copy(IReadOnlyList<float> axes)
        {
            if (axes == null || axes.Count != AxisCount)
            {
                throw new ArgumentException("a state has exactly 8 axes", nameof(axes));
            }
            float[] copy = new float[AxisCount];
            for (int i = 0; i < AxisCount; i++)
            {
                copy[i] = axes[i];
            }
            return new ReadOnlyCollection<float>(copy);
        }

        private float Axis(int index) => Axes == null ? 0f : Axes[index];

        /// <summary>Left stick horizontal ("THR / YAW"), axis 0: +1 right. Springs back to 0.</summary>
        public float Yaw => Axis(0);

        /// <summary>
        /// Left stick vertical, axis 1, as sent: +1 is the stick fully down (idle),
        /// -1 fully up (full throttle), 0 half. Latched: it stays where the thumb leaves it.
        /// </summary>
        public float ThrottleStick => Axis(1);

        /// <summary>The throttle from 0 (idle, stick down) to 1 (full, stick up): (1 - axis 1) / 2.</summary>
        public float Throttle => (1f - Axis(1)) / 2f;

        /// <summary>Right stick horizontal ("PITCH / ROLL"), axis 2: +1 right. Springs back to 0.</summary>
        public float Roll => Axis(2);

        /// <summary>
        /// Right stick vertical, axis 3: +1 is screen-down (stick pulled toward the
        /// pilot), as the guide's sign. Springs back to 0.
        /// </summary>
        public float Pitch => Axis(3);

        public bool IsPressed(Button button) => (Buttons & (1u << (int)button)) != 0;

        public bool L1 => IsPressed(Button.L1);
        public bool R1 => IsPressed(Button.R1);
        public bool A => IsPressed(Button.A);
        public bool B => IsPressed(Button.B);

        /// <summary>"REINICIAR" (restart), momentary.</summary>
        public bool Reset => IsPressed(Button.Reset);

        /// <summary>GPS: a latching toggle, off at start.</summary>
        public bool Gps => IsPressed(Button.Gps);

        public FlightMode FlightMode =>
            IsPressed(Button.Acro) ? FlightMode.Acro :
            IsPressed(Button.Angle) ? FlightMode.Angle :
            IsPressed(Button.Horizon) ? FlightMode.Horizon :
            IsPressed(Button.Turtle) ? FlightMode.Turtle :
            FlightMode.NotSet;

        public HudMode HudMode =>
            IsPressed(Button.HudRacing) ? HudMode.Racing :
            IsPressed(Button.HudNormal) ? HudMode.Normal :
            IsPressed(Button.HudClean) ? HudMode.Clean :
            HudMode.NotSet;
    }

    /// <summary>A server answered /api/ping as Flyvane, but with a newer protocol than this client reads.</summary>
    public sealed class FlyvaneProtocolException : Exception
    {
        public FlyvaneProtocolException(int port, long proto)
            : base(string.Format(CultureInfo.InvariantCulture,
                "Flyvane on port {0} speaks protocol {1}; this client reads protocol {2}",
                port, proto, FlyvaneClient.ProtocolVersion))
        {
            Port = port;
            Proto = proto;
        }

        public int Port { get; }
        public long Proto { get; }
    }

    /// <summary>
    /// Listens to a Flyvane server on /ws/game: keeps the latest state and the
    /// presence, and reconnects by itself after a drop.
    /// <para>
    /// Poll <see cref="TryGetState"/> and <see cref="ControllerConnected"/>
    /// from any thread (in Unity: from Update), or subscribe to the events.
    /// </para>
    /// </summary>
    public sealed class FlyvaneClient : IDisposable, IAsyncDisposable
    {
        /// <summary>The protocol version this client reads (the "proto" of /api/ping).</summary>
        public const int ProtocolVersion = 1;

        /// <summary>The value of "app" in /api/ping.</summary>
        public const string AppName = "flyvane-direct-connect";

        /// <summary>The server's default port, the first candidate of discovery.</summary>
        public const int DefaultPort = 8765;

        /// <summary>How many ports from the preferred one a server tries: 8765 to 8784 by default.</summary>
        public const int CandidatePortCount = 20;

        // The server closes a connection over 512 bytes; its own messages are
        // far shorter. Anything longer is not ours and is skipped.
        private const int MaxMessageBytes = 4096;

        // A connection that lasted this long starts the retry delay over.
        private static readonly TimeSpan LastingConnection = TimeSpan.FromSeconds(5);

        private readonly object gate = new object();
        // Never disposed: it holds no timer nor wait handle, and its Cancel,
        // queued by Dispose, may still be running when the loop ends.
        private readonly CancellationTokenSource cancel = new CancellationTokenSource();
        private Task loop;  // ends when the background work is done; never faults
        private bool disposed;
        private StateBox latest;  // null until a state has arrived
        private int controllerConnected;  // 0 or 1
        private int socketOpen;  // 0 or 1

        private sealed class StateBox
        {
            public ControllerState State;
        }

        public FlyvaneClient(Uri gameUrl)
        {
            if (gameUrl == null)
            {
                throw new ArgumentNullException(nameof(gameUrl));
            }
            if (gameUrl.Scheme != "ws" && gameUrl.Scheme != "wss")
            {
                throw new ArgumentException("the game URL must be ws:// or wss://, for example ws://127.0.0.1:8765/ws/game",
                                            nameof(gameUrl));
            }
            GameUrl = gameUrl;
        }

        /// <summary>The first wait before reconnecting; it doubles up to <see cref="MaxRetryDelay"/>. Set before Start.</summary>
        public TimeSpan InitialRetryDelay { get; set; } = TimeSpan.FromMilliseconds(500);

        /// <summary>The longest wait between two connection attempts. Set before Start.</summary>
        public TimeSpan MaxRetryDelay { get; set; } = TimeSpan.FromSeconds(4);

        /// <summary>How long one connection attempt may take. Set before Start.</summary>
        public TimeSpan ConnectTimeout { get; set; } = TimeSpan.FromSeconds(5);

        /// <summary>
        /// How long a closing handshake may take, in the background, before the
        /// socket is cut: after Dispose, and when the server closes. Set before Start.
        /// </summary>
        public TimeSpan CloseTimeout { get; set; } = TimeSpan.FromSeconds(2);

        public Uri GameUrl { get; }

        /// <summary>
        /// Presence: true while a controller drives the state. False before the
        /// first notice, after "connected": false, and while the socket is down.
        /// When false, treat the state as neutral (failsafe).
        /// </summary>
        public bool ControllerConnected => Volatile.Read(ref controllerConnected) != 0;

        /// <summary>True while the game socket is open.</summary>
        public bool IsConnected => Volatile.Read(ref socketOpen) != 0;

        /// <summary>
        /// Raised for every state received, on the client's background thread
        /// (a thread-pool thread, never Unity's main thread: do not touch Unity
        /// objects from it). Keep handlers short; an exception from a handler
        /// is swallowed so that the connection goes on.
        /// </summary>
        public event Action<ControllerState> StateReceived;

        /// <summary>
        /// Raised when <see cref="ControllerConnected"/> changes, with the new
        /// value, on the client's background thread like <see cref="StateReceived"/>.
        /// A dropped socket raises it with false.
        /// </summary>
        public event Action<bool> PresenceChanged;

        /// <summary>
        /// Raised when the game socket opens (true) or closes (false), on the
        /// client's background thread like <see cref="StateReceived"/>.
        /// </summary>
        public event Action<bool> ConnectionChanged;

        /// <summary>Connects in the background and keeps reconnecting until disposed. Calling it again does nothing.</summary>
        public void Start()
        {
            lock (gate)
            {
                if (disposed)
                {
                    throw new ObjectDisposedException(nameof(FlyvaneClient));
                }
                if (loop == null)
                {
                    CancellationToken token = cancel.Token;
                    loop = Task.Run(() => RunAsync(token));
                }
            }
        }

        /// <summary>The latest state; false until one has arrived. Mind <see cref="ControllerConnected"/>.</summary>
        public bool TryGetState(out ControllerState state)
        {
            StateBox box = Volatile.Read(ref latest);
            state = box?.State ?? default(ControllerState);
            return box != null;
        }

        /// <summary>
        /// Stops without waiting for anything, so it may be called from Unity's
        /// OnDisable or OnDestroy: no event is raised once it has returned (a
        /// handler already running may finish), and no state is taken in. The
        /// socket closes in the background: the client's close frame, then the
        /// server's answer, or the socket is cut after <see cref="CloseTimeout"/>;
        /// then <see cref="IsConnected"/> and <see cref="ControllerConnected"/> turn false.
        /// </summary>
        public void Dispose()
        {
            lock (gate)
            {
                if (disposed)
                {
                    return;
                }
                Volatile.Write(ref disposed, true);
            }
            // Cancel runs what waits on the token, so not on the caller's thread.
            Task.Run(() => cancel.Cancel());
        }

        /// <summary>
        /// Disposes as <see cref="Dispose"/> does; completes once the client
        /// has let go of its socket: the closing handshake done, or cut after
        /// <see cref="CloseTimeout"/>. It never throws.
        /// </summary>
        public ValueTask DisposeAsync()
        {
            Dispose();
            Task running;
            lock (gate)
            {
                running = loop;
            }
            return running == null
                ? default(ValueTask)
                : new ValueTask(running.ContinueWith(ended => { }, CancellationToken.None,
                                                     TaskContinuationOptions.ExecuteSynchronously, TaskScheduler.Default));
        }

        private bool Disposed => Volatile.Read(ref disposed);

        // How a connection ends or fails: refused, dropped, timed out, cut, or
        // the client disposed. The loop decides what follows; anything else is a fault.
        private static bool IsConnectionEnd(Exception e) =>
            e is OperationCanceledException || e is WebSocketException || e is IOException || e is SocketException ||
            e is ObjectDisposedException;

        // The wait after one of `current`: twice as long, from `initial` to `max`.
        internal static TimeSpan NextRetryDelay(TimeSpan current, TimeSpan initial, TimeSpan max) =>
            TimeSpan.FromTicks(Math.Max(Math.Min(current.Ticks * 2, max.Ticks), initial.Ticks));

        private async Task RunAsync(CancellationToken token)
        {
            TimeSpan delay = InitialRetryDelay;
            while (!token.IsCancellationRequested)
            {
                Stopwatch lasted = Stopwatch.StartNew();
                try
                {
                    await ConnectAndReadAsync(token).ConfigureAwait(false);
                }
                catch (Exception e) when (IsConnectionEnd(e))
                {
                }
                // However the socket ended, it is down, and a closed socket is
                // presence off: failsafe.
                bool opened = SetFlag(ref socketOpen, false, ConnectionChanged);
                SetFlag(ref controllerConnected, false, PresenceChanged);
                if (token.IsCancellationRequested)
                {
                    break;
                }
                if (opened && lasted.Elapsed >= LastingConnection)
                {
                    delay = InitialRetryDelay;
                }
                try
                {
                    await Task.Delay(delay, token).ConfigureAwait(false);
                }
                catch (OperationCanceledException)
                {
                    break;
                }
                delay = NextRetryDelay(delay, InitialRetryDelay, MaxRetryDelay);
            }
        }

        private async Task ConnectAndReadAsync(CancellationToken token)
        {
            using (ClientWebSocket socket = new ClientWebSocket())
            using (Closing closing = new Closing(socket, CloseTimeout))
            {
                using (CancellationTokenSource connecting = CancellationTokenSource.CreateLinkedTokenSource(token))
                {
                    connecting.CancelAfter(ConnectTimeout);
                    await ConnectAsync(socket, GameUrl, connecting.Token).ConfigureAwait(false);
                }
                SetFlag(ref socketOpen, true, ConnectionChanged);
                // Disposed: close as the protocol asks, the server's answer ending the read.
                using (token.Register(() => Task.Run(() => closing.StartAsync())))
                {
                    await ReadAsync(socket, closing.Deadline).ConfigureAwait(false);
                }
                if (socket.State == WebSocketState.CloseReceived)
                {
                    // The server closed first: answer, so that it need not wait out its close timeout.
                    await closing.StartAsync().ConfigureAwait(false);
                }
            }
        }

        // Mono's ConnectAsync heeds neither its token nor Abort once the TCP
        // connection is up, so a server that never answers the upgrade would
        // hold it, and with it Dispose, for good: the attempt is given up here
        // instead, and its task left to end when the server lets go.
        private static async Task ConnectAsync(ClientWebSocket socket, Uri url, CancellationToken token)
        {
            Task connect = socket.ConnectAsync(url, token);
            TaskCompletionSource<bool> givenUp = new TaskCompletionSource<bool>();
            using (token.Register(() => givenUp.TrySetResult(true)))
            {
                if (await Task.WhenAny(connect, givenUp.Task).ConfigureAwait(false) != connect)
                {
                    socket.Abort();
                    Forget(connect);
                    throw new OperationCanceledException(token);
                }
            }
            await connect.ConfigureAwait(false);
        }

        // Observes the task's fault, if any, so that nothing reports it as unobserved.
        private static void Forget(Task task) =>
            task.ContinueWith(ended => ended.Exception, TaskContinuationOptions.OnlyOnFaulted);

        // Reads until the server's close frame; `deadline` cuts the socket.
        private async Task ReadAsync(ClientWebSocket socket, CancellationToken deadline)
        {
            byte[] buffer = new byte[1024];
            byte[] message = new byte[MaxMessageBytes];
            int length = 0;
            bool skipping = false;
            while (socket.State == WebSocketState.Open || socket.State == WebSocketState.CloseSent)
            {
                WebSocketReceiveResult result =
                    await socket.ReceiveAsync(new ArraySegment<byte>(buffer), deadline).ConfigureAwait(false);
                if (result.MessageType == WebSocketMessageType.Close)
                {
                    return;
                }
                if (result.MessageType != WebSocketMessageType.Text || skipping || length + result.Count > message.Length)
                {
                    skipping = !result.EndOfMessage;  // not a message of ours: skip it whole
                    length = 0;
                    continue;
                }
                Buffer.BlockCopy(buffer, 0, message, length, result.Count);
                length += result.Count;
                if (!result.EndOfMessage)
                {
                    continue;
                }
                string text = Utf8(message, length);
                length = 0;
                if (text != null && !Disposed)
                {
                    Handle(text);
                }
            }
        }

        // Null when not UTF-8: such a message is ignored.
        private static string Utf8(byte[] bytes, int length)
        {
            try
            {
                return new UTF8Encoding(false, true).GetString(bytes, 0, length);
            }
            catch (ArgumentException)
            {
                return null;
            }
        }

        // One closing handshake of one socket: the client's close frame is sent
        // once, whoever asks first (a Dispose, or the server's close to answer),
        // and the deadline then cuts a socket whose server does not finish it.
        private sealed class Closing : IDisposable
        {
            private readonly ClientWebSocket socket;
            private readonly TimeSpan timeout;
            private readonly CancellationTokenSource deadline = new CancellationTokenSource();
            private int started;

            public Closing(ClientWebSocket socket, TimeSpan timeout)
            {
                this.socket = socket;
                this.timeout = timeout;
                Deadline = deadline.Token;
            }

            public CancellationToken Deadline { get; }

            public async Task StartAsync()
            {
                if (Interlocked.Exchange(ref started, 1) != 0)
                {
                    return;
                }
                try
                {
                    deadline.CancelAfter(timeout);
                    await socket.CloseOutputAsync(WebSocketCloseStatus.NormalClosure, "", Deadline).ConfigureAwait(false);
                }
                catch (Exception e) when (IsConnectionEnd(e))
                {
                    // Already gone, or cut at the deadline: nothing left to close.
                }
            }

            public void Dispose() => deadline.Dispose();
        }

        private void Handle(string text)
        {
            switch (ParseMessage(text, Stopwatch.GetTimestamp(), DateTime.UtcNow, out ControllerState state, out bool connected))
            {
            case MessageKind.State:
                Volatile.Write(ref latest, new StateBox { State = state });
                Raise(StateReceived, state);
                break;
            case MessageKind.Presence:
                SetFlag(ref controllerConnected, connected, PresenceChanged);
                break;
            default:
                break;  // malformed or unknown: ignored, as a newer server may send more kinds
            }
        }

        // True when the flag changed.
        private bool SetFlag(ref int flag, bool value, Action<bool> changed)
        {
            int wanted = value ? 1 : 0;
            if (Interlocked.Exchange(ref flag, wanted) == wanted)
            {
                return false;
            }
            Raise(changed, value);
            return true;
        }

        private void Raise<T>(Action<T> handler, T value)
        {
            if (handler == null || Disposed)
            {
                return;
            }
            try
            {
                handler(value);
            }
            catch (Exception)
            {
                // A game's handler must not end the connection.
            }
        }

        internal enum MessageKind
        {
            Ignored,
            State,
            Presence,
        }

        // One message from /ws/game. A state needs exactly 8 finite axes within
        // [-1, 1] and an integer mask within 32 bits; a presence notice a
        // boolean "connected". Other members are ignored (a later server may
        // add some); anything else is Ignored.
        internal static MessageKind ParseMessage(string text, long timestamp, DateTime utc,
                                                 out ControllerState state, out bool connected)
        {
            state = default(ControllerState);
            connected = false;
            Dictionary<string, object> root = MiniJson.ParseObject(text);
            if (root == null)
            {
                return MessageKind.Ignored;
            }
            string type = Member(root, "type") as string;
            if (type == "controller")
            {
                if (!(Member(root, "connected") is bool value))
                {
                    return MessageKind.Ignored;
                }
                connected = value;
                return MessageKind.Presence;
            }
            if (type != "state" || !(Member(root, "axes") is List<object> axesValue) ||
                axesValue.Count != ControllerState.AxisCount || !(Member(root, "buttons") is double mask))
            {
                return MessageKind.Ignored;
            }
            float[] axes = new float[ControllerState.AxisCount];
            for (int i = 0; i < axes.Length; i++)
            {
                if (!(axesValue[i] is double axis) || double.IsNaN(axis) || axis < -1.0 || axis > 1.0)
                {
                    return MessageKind.Ignored;
                }
                axes[i] = (float)axis;
            }
            if (mask < 0 || mask > uint.MaxValue || Math.Floor(mask) != mask)
            {
                return MessageKind.Ignored;
            }
            state = ControllerState.Received(axes, (uint)mask, utc, timestamp);
            return MessageKind.State;
        }

        private static object Member(Dictionary<string, object> obj, string name) =>
            obj.TryGetValue(name, out object value) ? value : null;

        /// <summary>
        /// Finds a Flyvane server on <paramref name="host"/>: asks /api/ping on
        /// the candidate ports 8765 to 8784 (<see cref="DefaultPort"/>,
        /// <see cref="CandidatePortCount"/>) and returns the game URL of the
        /// lowest port that answers as Flyvane protocol 1, or null when none
        /// does. Throws <see cref="FlyvaneProtocolException"/> when the only
        /// Flyvane servers found speak a newer protocol: tell the user.
        /// </summary>
        public static Task<Uri> DiscoverAsync(string host, CancellationToken cancellationToken = default(CancellationToken)) =>
            DiscoverAsync(host, DefaultPort, CandidatePortCount, TimeSpan.FromSeconds(2), cancellationToken);

        /// <summary>
        /// As <see cref="DiscoverAsync(string, CancellationToken)"/>, from another
        /// preferred port (the one chosen in the window or with --port), each
        /// probe given at most <paramref name="timeout"/>.
        /// </summary>
        public static async Task<Uri> DiscoverAsync(string host, int firstPort, int portCount, TimeSpan timeout,
                                                    CancellationToken cancellationToken = default(CancellationToken))
        {
            if (string.IsNullOrEmpty(host))
            {
                throw new ArgumentException("a host name or IP address is needed", nameof(host));
            }
            if (firstPort < 1 || firstPort > 65535 || portCount < 1)
            {
                throw new ArgumentOutOfRangeException(nameof(firstPort), "ports run from 1 to 65535");
            }
            int lastPort = Math.Min(65535, firstPort + portCount - 1);
            // An IPv6 literal goes in brackets in a URL.
            string authority = host.IndexOf(':') >= 0 && !host.StartsWith("[", StringComparison.Ordinal) ? "[" + host + "]" : host;
            using (HttpClient http = new HttpClient())
            {
                http.Timeout = Timeout.InfiniteTimeSpan;  // each probe has its own
                // All at once: on a LAN a silent port costs its whole timeout.
                List<Task<long>> probes = new List<Task<long>>();
                for (int port = firstPort; port <= lastPort; port++)
                {
                    probes.Add(PingAsync(http, new Uri("http://" + authority + ":" + port.ToString(CultureInfo.InvariantCulture) + "/api/ping"),
                                         timeout, cancellationToken));
                }
                long[] answers = await Task.WhenAll(probes).ConfigureAwait(false);
                cancellationToken.ThrowIfCancellationRequested();
                for (int i = 0; i < answers.Length; i++)
                {
                    if (answers[i] == ProtocolVersion)
                    {
                        return new Uri("ws://" + authority + ":" + (firstPort + i).ToString(CultureInfo.InvariantCulture) + "/ws/game");
                    }
                }
                for (int i = 0; i < answers.Length; i++)
                {
                    if (answers[i] > ProtocolVersion)
                    {
                        throw new FlyvaneProtocolException(firstPort + i, answers[i]);
                    }
                }
                return null;
            }
        }

        // The "proto" of a Flyvane answer; 0 for anything else.
        private static async Task<long> PingAsync(HttpClient http, Uri url, TimeSpan timeout, CancellationToken token)
        {
            using (CancellationTokenSource probe = CancellationTokenSource.CreateLinkedTokenSource(token))
            {
                probe.CancelAfter(timeout);
                try
                {
                    using (HttpResponseMessage response = await http.GetAsync(url, probe.Token).ConfigureAwait(false))
                    {
                        if (!response.IsSuccessStatusCode)
                        {
                            return 0;
                        }
                        byte[] body = await response.Content.ReadAsByteArrayAsync().ConfigureAwait(false);
                        return body.Length > MaxMessageBytes ? 0 : PingProto(Encoding.UTF8.GetString(body));
                    }
                }
                catch (Exception)
                {
                    return 0;  // closed, silent, not HTTP: not Flyvane
                }
            }
        }

        // The "proto" of a /api/ping body when "app" is Flyvane's and "proto" a
        // positive integer; 0 otherwise: 1.5 is no protocol, least of all 1.
        internal static long PingProto(string body)
        {
            Dictionary<string, object> root = MiniJson.ParseObject(body);
            if (root == null || (Member(root, "app") as string) != AppName || !(Member(root, "proto") is double proto))
            {
                return 0;
            }
            return proto >= 1 && proto <= int.MaxValue && Math.Floor(proto) == proto ? (long)proto : 0;
        }
    }

    // A strict reader of the small JSON texts the server sends: objects as
    // Dictionary<string, object>, arrays as List<object>, numbers as double,
    // strings, bools and null. Null for anything that is not one valid JSON
    // object; nesting is limited so that no input can exhaust the stack.
    internal static class MiniJson
    {
        private const int MaxDepth = 16;

        public static Dictionary<string, object> ParseObject(string text)
        {
            if (text == null)
            {
                return null;
            }
            int pos = 0;
            object value;
            if (!ParseValue(text, ref pos, 0, out value))
            {
                return null;
            }
            SkipSpace(text, ref pos);
            return pos == text.Length ? value as Dictionary<string, object> : null;
        }

        private static void SkipSpace(string s, ref int pos)
        {
            while (pos < s.Length && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
            {
                pos++;
            }
        }

        private static bool ParseValue(string s, ref int pos, int depth, out object value)
        {
            value = null;
            SkipSpace(s, ref pos);
            if (pos >= s.Length || depth > MaxDepth)
            {
                return false;
            }
            char c = s[pos];
            if (c == '{')
            {
                return ParseObjectBody(s, ref pos, depth, out value);
            }
            if (c == '[')
            {
                return ParseArray(s, ref pos, depth, out value);
            }
            if (c == '"')
            {
                string text;
                bool ok = ParseString(s, ref pos, out text);
                value = text;
                return ok;
            }
            if (c == '-' || (c >= '0' && c <= '9'))
            {
                return ParseNumber(s, ref pos, out value);
            }
            if (Literal(s, ref pos, "true"))
            {
                value = true;
                return true;
            }
            if (Literal(s, ref pos, "false"))
            {
                value = false;
                return true;
            }
            return Literal(s, ref pos, "null");
        }

        private static bool Literal(string s, ref int pos, string word)
        {
            if (pos + word.Length > s.Length || string.CompareOrdinal(s, pos, word, 0, word.Length) != 0)
            {
                return false;
            }
            pos += word.Length;
            return true;
        }

        // Skips spaces, then consumes `c` when it comes next.
        private static bool Take(string s, ref int pos, char c)
        {
            SkipSpace(s, ref pos);
            if (pos < s.Length && s[pos] == c)
            {
                pos++;
                return true;
            }
            return false;
        }

        // Past an opening bracket: true when the container closes at once.
        private static bool ClosesAtOnce(string s, ref int pos, char close)
        {
            pos++;
            return Take(s, ref pos, close);
        }

        // After an item: a comma (more follows) or the closing bracket.
        private static bool NextItem(string s, ref int pos, char close, out bool more)
        {
            more = Take(s, ref pos, ',');
            return more || Take(s, ref pos, close);
        }

        private static bool ParseObjectBody(string s, ref int pos, int depth, out object value)
        {
            value = null;
            Dictionary<string, object> obj = new Dictionary<string, object>(StringComparer.Ordinal);
            bool more = !ClosesAtOnce(s, ref pos, '}');
            while (more)
            {
                SkipSpace(s, ref pos);
                string name;
                if (pos >= s.Length || s[pos] != '"' || !ParseString(s, ref pos, out name))
                {
                    return false;
                }
                if (!Take(s, ref pos, ':'))
                {
                    return false;
                }
                object member;
                if (!ParseValue(s, ref pos, depth + 1, out member))
                {
                    return false;
                }
                obj[name] = member;  // a repeated name: the last one holds
                if (!NextItem(s, ref pos, '}', out more))
                {
                    return false;
                }
            }
            value = obj;
            return true;
        }

        private static bool ParseArray(string s, ref int pos, int depth, out object value)
        {
            value = null;
            List<object> list = new List<object>();
            bool more = !ClosesAtOnce(s, ref pos, ']');
            while (more)
            {
                object item;
                if (!ParseValue(s, ref pos, depth + 1, out item))
                {
                    return false;
                }
                list.Add(item);
                if (!NextItem(s, ref pos, ']', out more))
                {
                    return false;
                }
            }
            value = list;
            return true;
        }

        private static bool ParseString(string s, ref int pos, out string value)
        {
            value = null;
            StringBuilder sb = new StringBuilder();
            pos++;  // "
            while (pos < s.Length)
            {
                char c = s[pos++];
                if (c == '"')
                {
                    value = sb.ToString();
                    return true;
                }
                if (c < 0x20)
                {
                    return false;
                }
                if (c != '\\')
                {
                    sb.Append(c);
                    continue;
                }
                if (pos >= s.Length)
                {
                    return false;
                }
                char e = s[pos++];
                switch (e)
                {
                case '"': sb.Append('"'); break;
                case '\\': sb.Append('\\'); break;
                case '/': sb.Append('/'); break;
                case 'b': sb.Append('\b'); break;
                case 'f': sb.Append('\f'); break;
                case 'n': sb.Append('\n'); break;
                case 'r': sb.Append('\r'); break;
                case 't': sb.Append('\t'); break;
                case 'u':
                    int code;
                    if (pos + 4 > s.Length ||
                        !int.TryParse(s.Substring(pos, 4), NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture, out code))
                    {
                        return false;
                    }
                    sb.Append((char)code);
                    pos += 4;
                    break;
                default:
                    return false;
                }
            }
            return false;
        }

        // JSON's number grammar exactly, then read with the invariant culture,
        // so that a decimal-comma locale changes nothing.
        private static bool ParseNumber(string s, ref int pos, out object value)
        {
            value = null;
            int start = pos;
            if (s[pos] == '-')
            {
                pos++;
            }
            if (pos >= s.Length)
            {
                return false;
            }
            if (s[pos] == '0')
            {
                pos++;
            }
            else if (s[pos] >= '1' && s[pos] <= '9')
            {
                while (pos < s.Length && s[pos] >= '0' && s[pos] <= '9') pos++;
            }
            else
            {
                return false;
            }
            if (pos < s.Length && s[pos] == '.')
            {
                pos++;
                int digits = pos;
                while (pos < s.Length && s[pos] >= '0' && s[pos] <= '9') pos++;
                if (pos == digits) return false;
            }
            if (pos < s.Length && (s[pos] == 'e' || s[pos] == 'E'))
            {
                pos++;
                if (pos < s.Length && (s[pos] == '+' || s[pos] == '-')) pos++;
                int digits = pos;
                while (pos < s.Length && s[pos] >= '0' && s[pos] <= '9') pos++;
                if (pos == digits) return false;
            }
            double number;
            if (!double.TryParse(s.Substring(start, pos - start), NumberStyles.Float, CultureInfo.InvariantCulture, out number) ||
                double.IsInfinity(number))
            {
                return false;
            }
            value = number;
            return true;
        }
    }
}
