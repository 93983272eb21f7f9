// The Meetings page ("/meetings"): the saved sessions, newest first as the server sends them.

import { useCallback, useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { errorMessage } from "../lib/api";
import { useStartSession } from "../lib/startSession";
import { FailedState, StatusLine, UnreadableNote, useNavigationNotice } from "../components/PageParts";
import { agentName, durationText, listMeetings, meetingDuration, meetingTitle, notesWriting, statusText, whenText, type MeetingSummary } from "./meetingModel";

export const QUIET_REFRESH_MS = 3000;

type ListState = { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; meetings: MeetingSummary[]; total: number; unreadable: number };

export function MeetingRow({ m, now }: { m: MeetingSummary; now: number }) {
  const live = m.status === "live";
  return (
    <tr data-meeting={m.id}>
      <td><Link to={`/meetings/${m.id}`}>{meetingTitle(m)}</Link></td>
      <td>{agentName(m)}</td>
      <td>{durationText(meetingDuration(m, now)) + (live ? " so far" : "")}</td>
      <td>{whenText(m.startedAt, new Date(now))}</td>
      <td><span className={`meeting-status meeting-status--${live ? "live" : m.notesStatus}`}>{statusText(m)}</span></td>
      <td>{m.namedSpeakers > 0 ? `${m.namedSpeakers} named` : "—"}</td>
    </tr>
  );
}

export function MeetingsTable({ meetings, total, now }: { meetings: readonly MeetingSummary[]; total: number; now: number }) {
  return (
    <>
      <div className="table-scroll">
        <table className="meetings-table" aria-label="Your meetings">
          <thead>
            <tr>
              <th scope="col">Meeting</th>
              <th scope="col">Agent</th>
              <th scope="col">Duration</th>
              <th scope="col">When</th>
              <th scope="col">Status</th>
              <th scope="col">Speakers</th>
            </tr>
          </thead>
          <tbody>
            {meetings.map((m) => <MeetingRow key={m.id} m={m} now={now} />)}
          </tbody>
        </table>
      </div>
      {total > meetings.length && <p className="meetings-more">{`Showing your ${meetings.length} most recent meetings.`}</p>}
    </>
  );
}

export default function MeetingsPage() {
  const start = useStartSession();
  const [status] = useNavigationNotice();
  const [list, setList] = useState<ListState>({ state: "loading" });
  const latest = useRef(0);

  const load = useCallback((quiet: boolean) => {
    const ticket = ++latest.current;
    if (!quiet) setList({ state: "loading" });
    listMeetings().then(
      ({ meetings, total, unreadable }) => ticket === latest.current && setList({ state: "ready", meetings, total, unreadable }),
      (error: unknown) => {
        if (ticket !== latest.current) return;
        // A quiet refresh keeps what is shown; the next one is scheduled by the effect below.
        if (quiet) setList((l) => (l.state === "ready" ? { ...l } : l));
        else setList({ state: "failed", message: errorMessage(error) });
      },
    );
  }, []);

  useEffect(() => {
    load(false);
    return () => {
      latest.current++;
    };
  }, [load]);

  const writing = list.state === "ready" && list.meetings.some(notesWriting);
  useEffect(() => {
    if (!writing) return;
    const timer = window.setTimeout(() => load(true), QUIET_REFRESH_MS);
    return () => window.clearTimeout(timer);
  }, [writing, list, load]);

  const total = list.state === "ready" ? list.total : 0;
  return (
    <main className="page meetings-page">
      <header className="page__header">
        <h1>Meetings</h1>
        <p>Sessions you saved, with their notes, transcript, questions from the call and chats.</p>
        <button type="button" className="button--primary" onClick={() => start()}>Start session</button>
      </header>
      <StatusLine text={status} />
      <section aria-labelledby="meetings-heading">
        <h2 id="meetings-heading">
          Your meetings
          {total > 0 && <span className="chip">{total === 1 ? "1 meeting" : `${total} meetings`}</span>}
        </h2>
        {list.state === "loading" && (
          <div className="placeholder-rows" aria-busy="true" aria-label="Loading your meetings">
            {[0, 1, 2].map((i) => <div key={i} className="placeholder-row" />)}
          </div>
        )}
        {list.state === "failed" && <FailedState message={list.message} onRetry={() => load(false)} />}
        {list.state === "ready" && <UnreadableNote count={list.unreadable} one="meeting" many="meetings" />}
        {list.state === "ready" && list.meetings.length === 0 && list.unreadable === 0 && (
          <div className="empty">
            <h3>No meetings yet</h3>
            <p>Start a session with Save to Meetings on. When it ends, its notes, transcript and chats are here.</p>
            <button type="button" onClick={() => start()}>Start session</button>
          </div>
        )}
        {list.state === "ready" && list.meetings.length > 0 && <MeetingsTable meetings={list.meetings} total={list.total} now={Date.now()} />}
      </section>
    </main>
  );
}
