// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Where the library's text (the probe's ping-style lines) goes: standard output (the default), nowhere, or
// the application's logger, one call per line.
//
// Windows: the DLL binds its output stream to the process's standard output handle of the moment it is
// loaded, so the binding sets that handle to its choice just around its own load of the DLL and restores it
// at once; the choice is fixed from then on. Linux: QBL_SetOutput, at any time.
using System;
using System.Collections.Generic;
using System.IO;
using System.Text;
using System.Threading;

namespace Vantoril
{
    /// <summary>
    /// Chooses where the library's text goes: the probe's ping-style lines and its error lines. The choices
    /// are standard output (the default, unchanged), nowhere, or a logger called once per non-empty line
    /// with the line's text without its line break (the probe's blank separator lines are not delivered).
    /// A logger is called on a background thread of the binding; an exception it throws is ignored.
    /// </summary>
    /// <remarks>
    /// On Windows the choice is made when the binding loads the native library (at the first connect), and
    /// holds for the process's life: choose before the first connection. A later call that changes the kind
    /// of destination throws <see cref="InvalidOperationException"/>; one logger may still replace another.
    /// Through a logger the lines arrive in the library's batches of 4 KiB (and the rest when the process
    /// exits), not one by one as they are printed. On Linux every choice takes effect at the library's next
    /// message, at any time, and each line arrives as it is printed.
    /// </remarks>
    public static class Output
    {
        private enum Sink
        {
            Standard,
            Nowhere,
            Logger,
        }

        private static readonly object Gate = new object();
        private static Sink chosen = Sink.Standard;
        private static volatile Action<string> logger;

        /// <summary>The library's text to the process's standard output (the default).</summary>
        public static void SetOutputStandard()
        {
            Choose(Sink.Standard, null);
        }

        /// <summary>The library's text discarded.</summary>
        public static void SetOutputNowhere()
        {
            Choose(Sink.Nowhere, null);
        }

        /// <summary>Each line of the library's text to <paramref name="writer"/> (WriteLine, then Flush).</summary>
        public static void SetOutput(TextWriter writer)
        {
            if (writer == null)
                throw new ArgumentNullException("writer");
            SetOutput(line =>
            {
                writer.WriteLine(line);
                writer.Flush();
            });
        }

        /// <summary>Each line of the library's text to <paramref name="lineLogger"/>, one call per line.</summary>
        public static void SetOutput(Action<string> lineLogger)
        {
            if (lineLogger == null)
                throw new ArgumentNullException("lineLogger");
            Choose(Sink.Logger, lineLogger);
        }

        private static void Choose(Sink sink, Action<string> newLogger)
        {
            lock (Gate)
            {
                if (Native.Windows)
                    ChooseOnWindows(sink);
                else
                    ChooseOnLinux(sink, newLogger);
                chosen = sink;
                logger = newLogger;
            }
        }

        private static void ChooseOnWindows(Sink sink)
        {
            if (Library.Loaded && sink != chosen)
                throw new InvalidOperationException(
                    "Vantoril.Output: on Windows the library's output is chosen when the library is loaded (at the " +
                    "first connect) and cannot change afterwards; it goes to " + Describe(chosen) + ". Choose the " +
                    "output before the first connection.");
        }

        private static string Describe(Sink sink)
        {
            return sink == Sink.Standard ? "standard output" : sink == Sink.Nowhere ? "nowhere" : "a logger";
        }

        // --- Linux: a pipe of the binding's, read by a background thread, handed to QBL_SetOutput.

        private static int pipeWrite = -1;
        private static LineReader linuxReader;
        // The logger of the lines the reader reads now, and those chosen after them: what the pipe holds
        // when the choice changes was printed for the earlier logger, so the reader takes the next one at
        // a mark that follows those lines (a NUL byte, which the library's text never holds).
        private static Action<string> readerLogger;
        private static readonly Queue<Action<string>> laterLoggers = new Queue<Action<string>>();
        private static readonly byte[] Mark = { 0 };

        private static void ChooseOnLinux(Sink sink, Action<string> newLogger)
        {
            bool hadPipe = pipeWrite >= 0;
            int fd = sink == Sink.Standard ? 1 : sink == Sink.Nowhere ? -1 : LinuxPipe();
            if (Native.SetOutput(fd) != 1)
                throw new IOException("QBL_SetOutput(" + fd + ") failed (errno " + Native.LastError() + ")");
            if (!hadPipe)
            {
                readerLogger = newLogger;
                return;
            }
            lock (laterLoggers)
                laterLoggers.Enqueue(newLogger);
            while ((long)Os.write(pipeWrite, Mark, new IntPtr(1)) < 0 && Native.LastError() == EIntr)
            {
            }
        }

        private const int EIntr = 4;

        // A signal (the runtime's own, to stop threads for its collector) must not end the reader: the
        // library would then wait on a full pipe.
        private static int ReadFd(int fd, byte[] buffer)
        {
            long count;
            while ((count = (long)Os.read(fd, buffer, new IntPtr(buffer.Length))) < 0 && Native.LastError() == EIntr)
            {
            }
            return (int)count;
        }

        private static void NextLogger()
        {
            lock (laterLoggers)
            {
                if (laterLoggers.Count > 0)
                    readerLogger = laterLoggers.Dequeue();
            }
        }

        private static int LinuxPipe()
        {
            if (pipeWrite >= 0)
                return pipeWrite;
            var fds = new int[2];
            const int OCloexec = 0x80000;
            if (Os.pipe2(fds, OCloexec) != 0)
                throw new IOException("could not make a pipe for the library's output (errno " + Native.LastError() + ")");
            int readEnd = fds[0];
            linuxReader = new LineReader(buffer => ReadFd(readEnd, buffer), Deliver, NextLogger, () => Os.close(readEnd));
            pipeWrite = fds[1];
            return pipeWrite;
        }

        // What the process's exit waits for the last lines at most, and for the notice that some were dropped.
        private const int ExitDrainMs = 1000, NoticeWaitMs = 200;
        internal const string DroppedNotice =
            "vantoril: at exit, the logger has not taken the library's lines in 1 s: the lines left are dropped";

        /// <summary>
        /// As the process exits: every line printed so far to the logger, within a bounded wait (a logger
        /// that blocks, on a full pipe nobody reads, must not hold the exit). What is left then is dropped,
        /// and standard error says so once.
        /// </summary>
        internal static void FinishAtExit()
        {
            Action finish = Native.Windows ? (windowsReader != null ? (Action)FinishOnWindows : null)
                                           : (linuxReader != null ? (Action)FinishOnLinux : null);
            if (finish == null)
                return;
            if (!RunFor(finish, ExitDrainMs))
                RunFor(() => Console.Error.WriteLine(DroppedNotice), NoticeWaitMs);
        }

        // On a thread of its own, so that a step which blocks (a write to a full pipe) holds up nobody.
        private static bool RunFor(Action step, int waitMs)
        {
            var thread = new Thread(() =>
            {
                try
                {
                    step();
                }
                catch (Exception)
                {
                    // As the process exits there is nobody left to tell.
                }
            }) { IsBackground = true, Name = "Vantoril exit" };
            thread.Start();
            return thread.Join(waitMs);
        }

        // The reader takes what the pipe still holds: the library writes each message at once, so once its
        // output is sent nowhere and the pipe closed, every line printed so far reaches the logger.
        private static void FinishOnLinux()
        {
            lock (Gate)
            {
                if (chosen == Sink.Logger)
                    Native.SetOutput(-1);
                Os.close(pipeWrite);
                pipeWrite = -1;
            }
            linuxReader.Finish();
        }

        // --- Windows: the handle that the DLL binds at its load.

        private static IntPtr windowsPipeWrite = IntPtr.Zero;
        private static LineReader windowsReader;

        /// <summary>
        /// Loads the DLL with the standard output handle set to the choice, restoring it at once. Called by
        /// Library under its lock, once.
        /// </summary>
        internal static void LoadOnWindows(Action load)
        {
            lock (Gate)
            {
                IntPtr handle = WindowsHandle(chosen);
                if (handle == IntPtr.Zero)
                {
                    load();
                    return;
                }
                // Console.Out takes the handle when first used: let it have the real one before the swap.
                Console.Out.Flush();
                IntPtr saved = Os.GetStdHandle(Os.StdOutputHandle);
                Os.SetStdHandle(Os.StdOutputHandle, handle);
                try
                {
                    load();
                }
                finally
                {
                    Os.SetStdHandle(Os.StdOutputHandle, saved);
                }
            }
        }

        private static IntPtr WindowsHandle(Sink sink)
        {
            if (sink == Sink.Standard)
                return IntPtr.Zero;
            if (sink == Sink.Nowhere)
            {
                const uint GenericWrite = 0x40000000, ShareReadWrite = 3, OpenExisting = 3;
                IntPtr nul = Os.CreateFileW("NUL", GenericWrite, ShareReadWrite, IntPtr.Zero, OpenExisting, 0, IntPtr.Zero);
                if (nul == new IntPtr(-1))
                    throw new IOException("could not open NUL for the library's output");
                return nul;
            }
            IntPtr read, write;
            // Room for more than one of the DLL's 4 KiB batches, so that a batch never waits for the reader.
            if (!Os.CreatePipe(out read, out write, IntPtr.Zero, 65536))
                throw new IOException("could not make a pipe for the library's output");
            windowsPipeWrite = write;
            windowsReader = new LineReader(buffer => ReadPipe(read, buffer), Deliver, () => { }, () => Os.CloseHandle(read));
            return write;
        }

        private static int ReadPipe(IntPtr pipe, byte[] buffer)
        {
            int read;
            return Os.ReadFile(pipe, buffer, buffer.Length, out read, IntPtr.Zero) ? read : 0;
        }

        // The DLL writes out its last batch when it is unloaded; then the pipe has no writer left, and the
        // reader ends once it has handed on every line. The wait is bounded: exit is never held up for long.
        private static void FinishOnWindows()
        {
            Library.UnloadOnWindows();
            Os.CloseHandle(windowsPipeWrite);
            windowsReader.Finish();
        }

        private static void Deliver(string line)
        {
            // Windows: the logger of the moment (the lines come in batches, with no point to mark).
            Action<string> current = Native.Windows ? logger : readerLogger;
            if (current == null)
                return;
            try
            {
                current(line);
            }
            catch (Exception)
            {
                // A logger's fault must not stop the reader: the library would then wait on a full pipe.
            }
        }
    }

    /// <summary>
    /// Reads the library's text from a pipe on a background thread and hands on each non-empty line, without
    /// its line break (LF or CR LF); a NUL byte between lines is the binding's mark of a new choice.
    /// </summary>
    internal sealed class LineReader
    {
        private readonly Func<byte[], int> read;
        private readonly Action<string> deliver;
        private readonly Action mark;
        private readonly Action closeReadEnd;
        private readonly Thread thread;
        private readonly MemoryStream pending = new MemoryStream();

        internal LineReader(Func<byte[], int> read, Action<string> deliver, Action mark, Action closeReadEnd)
        {
            this.read = read;
            this.deliver = deliver;
            this.mark = mark;
            this.closeReadEnd = closeReadEnd;
            thread = new Thread(Run) { IsBackground = true, Name = "Vantoril output" };
            thread.Start();
        }

        /// <summary>Waits for the reader to reach the pipe's end (its writer closed); the exit bounds the wait.</summary>
        internal void Finish()
        {
            thread.Join();
        }

        private void Run()
        {
            var buffer = new byte[4096];
            int count;
            while ((count = read(buffer)) > 0)
                Split(buffer, count);
            if (pending.Length > 0)
                DeliverLine(pending.GetBuffer(), (int)pending.Length);
            closeReadEnd();
        }

        private void Split(byte[] buffer, int count)
        {
            int start = 0;
            for (int i = 0; i < count; i++)
            {
                if (buffer[i] != (byte)'\n' && buffer[i] != 0)
                    continue;
                pending.Write(buffer, start, i - start);
                DeliverLine(pending.GetBuffer(), (int)pending.Length);
                pending.SetLength(0);
                start = i + 1;
                if (buffer[i] == 0)
                    mark();
            }
            pending.Write(buffer, start, count - start);
        }

        private void DeliverLine(byte[] bytes, int length)
        {
            if (length > 0 && bytes[length - 1] == (byte)'\r')
                length--;
            if (length > 0)
                deliver(Encoding.UTF8.GetString(bytes, 0, length));
        }
    }
}
