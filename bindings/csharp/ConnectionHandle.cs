// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// A connection's handle as .NET keeps native handles: a SafeHandle, lent to each call for as long as the
// call runs in the library. Closing shuts the socket down first, so that the calls still waiting in it
// return at once, and the handle goes back to the library (QBL_Disconnect) only when the last of them has
// returned. The descriptor number is therefore never free for another connection while a call of this one
// may still use it.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;

namespace Vantoril
{
    internal sealed class ConnectionHandle : SafeHandle
    {
        // The handles not yet given back, for the shutdown at exit; weakly, so that a connection nobody
        // holds any more is still finalised (and its handle given back).
        private static readonly List<WeakReference<ConnectionHandle>> NotReleased = new List<WeakReference<ConnectionHandle>>();

        private int closing;

        internal ConnectionHandle(int value) : base(IntPtr.Zero, true)
        {
            SetHandle(new IntPtr(value));
            lock (NotReleased)
            {
                NotReleased.RemoveAll(entry => Target(entry) == null);
                NotReleased.Add(new WeakReference<ConnectionHandle>(this));
            }
        }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        /// <summary>The library's handle, for a call that holds it lent.</summary>
        internal int Value
        {
            get { return handle.ToInt32(); }
        }

        /// <summary>True from the start of the close on, also while calls lent the handle still run.</summary>
        internal bool Closing
        {
            get { return Volatile.Read(ref closing) != 0; }
        }

        /// <summary>Takes a reference for one call; ObjectDisposedException once the close has begun.</summary>
        internal void Lend()
        {
            if (Closing)
                throw ClosedError();
            bool added = false;
            try
            {
                DangerousAddRef(ref added);
            }
            catch (ObjectDisposedException)
            {
                throw ClosedError();
            }
        }

        /// <summary>
        /// After the lent call's return, before its result is looked at: a call that the close woke (or
        /// that ran while it happened) fails as closed, whatever it returned.
        /// </summary>
        internal void ThrowIfClosing()
        {
            if (Closing)
                throw ClosedError();
        }

        /// <summary>Gives back the reference of one call; the last one out gives the handle back.</summary>
        internal void Return()
        {
            DangerousRelease();
        }

        /// <summary>
        /// Closes once: wakes every call that waits in the socket, then gives the handle back as soon as
        /// no call holds it.
        /// </summary>
        internal void WakeAndClose()
        {
            if (Interlocked.Exchange(ref closing, 1) != 0)
                return;
            bool added = false;
            try
            {
                DangerousAddRef(ref added);
                Native.Shutdown(Value);
            }
            catch (ObjectDisposedException)
            {
                // Given back already (a finaliser ran first): nothing waits in it.
            }
            finally
            {
                if (added)
                    DangerousRelease();
            }
            Dispose();
        }

        internal static ObjectDisposedException ClosedError()
        {
            return new ObjectDisposedException(typeof(Connection).FullName, "the connection was closed");
        }

        /// <summary>As the process exits: every connection still open closed, so that its waiting calls end.</summary>
        internal static void CloseAllAtExit()
        {
            var open = new List<ConnectionHandle>();
            lock (NotReleased)
            {
                foreach (WeakReference<ConnectionHandle> entry in NotReleased)
                {
                    ConnectionHandle target = Target(entry);
                    if (target != null)
                        open.Add(target);
                }
            }
            foreach (ConnectionHandle handle in open)
                handle.WakeAndClose();
        }

        private static ConnectionHandle Target(WeakReference<ConnectionHandle> entry)
        {
            ConnectionHandle target;
            return entry.TryGetTarget(out target) ? target : null;
        }

        // From the last reference's release, or the finaliser; never throws (the runtime would end the
        // process for it on the finaliser's thread), and a failure has nobody left to hear of it.
        protected override bool ReleaseHandle()
        {
            lock (NotReleased)
                NotReleased.RemoveAll(entry => Target(entry) == null || Target(entry) == this);
            try
            {
                return Native.Disconnect(Value) == 0;
            }
            catch (Exception)
            {
                return false;
            }
        }
    }
}
