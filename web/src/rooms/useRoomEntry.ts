// The fields and actions of the form that creates a room or joins one by code: the preview of a typed code (a
// later edit drops an answer still on its way), creation and joining.
import { useEffect, useRef, useState } from "react";
import { friendFocusApi, type Invitation } from "./api";
import { normalizeInviteCode } from "./clock";
import type { FriendFocusValue } from "./FriendFocusProvider";
import { friendFocusMessageKey } from "./messages";
import { useProfileName } from "./pageHooks";
import { useMounted } from "../mounted";

export const NAME_MAX = 40;

const cut = (text: string, max: number) => Array.from(text).slice(0, max).join("");

/** A whole number of minutes from 15 to 779. */
export function validDuration(text: string): boolean {
  if (!/^\d+$/.test(text)) return false;
  const minutes = Number(text);
  return minutes >= 15 && minutes <= 779;
}

export type EntryMode = "create" | "join";

export interface RoomEntry {
  mode: EntryMode;
  chooseMode: (mode: EntryMode) => void;
  roomName: string;
  setRoomName: (name: string) => void;
  displayName: string;
  editDisplayName: (name: string) => void;
  duration: string;
  setDuration: (duration: string) => void;
  hardLock: boolean;
  setHardLock: (on: boolean) => void;
  code: string;
  editCode: (text: string) => void;
  invitation: Invitation | null;
  accepted: boolean;
  setAccepted: (accepted: boolean) => void;
  checking: boolean;
  preview: () => Promise<void>;
  create: () => void;
  join: () => void;
}

interface EntryInputs {
  userId: string | null;
  /** Locked for everything but a preview in flight (an edit of the code may still drop it). */
  codeLocked: boolean;
  /** This user is in a room now: the form starts afresh once they are out of it. */
  inRoom: boolean;
  perform: FriendFocusValue["perform"];
  setLocalError: (key: string | null) => void;
}

export function useRoomEntry({ userId, codeLocked, inRoom, perform, setLocalError }: EntryInputs): RoomEntry {
  const profileName = useProfileName(userId);
  const mounted = useMounted();
  const [mode, setMode] = useState<EntryMode>("create");
  const [roomName, setRoomName] = useState("");
  const [displayName, setDisplayName] = useState("");
  const nameEdited = useRef(false);
  const [duration, setDuration] = useState("50");
  const [hardLock, setHardLock] = useState(false);
  const [code, setCode] = useState("");
  const [invitation, setInvitation] = useState<Invitation | null>(null);
  const [accepted, setAccepted] = useState(false);
  const [checking, setChecking] = useState(false);
  const previewGeneration = useRef(0);

  useEffect(() => {
    if (!nameEdited.current && profileName !== "") setDisplayName(cut(profileName, NAME_MAX));
  }, [profileName]);

  // The invitation previewed before entering a room belongs to that room: gone once in it, so that the form
  // shown after leaving offers no Join for the room that was left (or has started meanwhile).
  const forgetInvitation = () => {
    previewGeneration.current += 1;
    setChecking(false);
    setInvitation(null);
    setAccepted(false);
  };
  useEffect(() => {
    if (!inRoom) return;
    forgetInvitation();
    setCode("");
  }, [inRoom]);

  const preview = async () => {
    if (codeLocked || checking || code.length !== 8) return;
    const generation = ++previewGeneration.current;
    setChecking(true);
    setInvitation(null);
    setAccepted(false);
    setLocalError(null);
    try {
      const found = await friendFocusApi.preview(code);
      if (mounted.current && generation === previewGeneration.current) {
        setInvitation(found);
        setAccepted(false);
      }
    } catch (failure) {
      if (mounted.current && generation === previewGeneration.current) setLocalError(friendFocusMessageKey(failure));
    } finally {
      if (mounted.current && generation === previewGeneration.current) setChecking(false);
    }
  };

  const editCode = (text: string) => {
    forgetInvitation();
    setLocalError(null);
    setCode(normalizeInviteCode(text));
  };

  const chooseMode = (choice: EntryMode) => {
    setMode(choice);
    setLocalError(null);
  };

  const editDisplayName = (name: string) => {
    nameEdited.current = true;
    setDisplayName(name);
  };

  const create = () =>
    void perform(() =>
      friendFocusApi.create({ name: roomName.trim(), durationMinutes: Number(duration), hardLock, displayName: displayName.trim() }),
    );

  // A refused join (the room started or filled meanwhile) drops the previewed invitation: a new preview says
  // what the room is now, rather than a Join that can only fail again.
  const join = () => {
    if (!invitation) return;
    void perform(() =>
      friendFocusApi.join({ code: invitation.code, displayName: displayName.trim(), acceptedHardLock: invitation.hardLock }),
    ).then((joined) => {
      if (!joined && mounted.current) forgetInvitation();
    });
  };

  return {
    mode,
    chooseMode,
    roomName,
    setRoomName,
    displayName,
    editDisplayName,
    duration,
    setDuration,
    hardLock,
    setHardLock,
    code,
    editCode,
    invitation,
    accepted,
    setAccepted,
    checking,
    preview,
    create,
    join,
  };
}
