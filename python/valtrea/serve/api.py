"""The JSON API's HTTP endpoints (the live WebSocket is in ``live``).

Every error is a JSON object ``{"error": "one line"}`` with a fitting status.
"""

from __future__ import annotations

import logging
import re
import shutil
from typing import Any

from starlette.concurrency import run_in_threadpool
from starlette.datastructures import UploadFile
from starlette.exceptions import HTTPException
from starlette.formparsers import MultiPartException
from starlette.requests import ClientDisconnect, Request
from starlette.responses import FileResponse, JSONResponse, Response

from .catalog import RequestError, parse_pitch_shift, parse_speaker_value
from .guard import BodyTooLarge, BodyTooSlow
from .jobs import INPUT_WAV, OUTPUT_WAV, UPLOAD, Job, display_name

__all__ = ["models", "status", "convert", "job", "delete_job", "job_audio", "job_pitch", "make_voice", "voice_job", "cancel_voice"]


def _state(request: Request) -> Any:
    return request.app.state.valtrea


async def models(request: Request) -> Response:
    s = _state(request)
    limits = s.limits
    return JSONResponse(
        {
            "models": s.catalog.describe(),
            "default": s.catalog.default,
            "limits": {
                "max_upload_bytes": limits.max_upload_bytes,
                "max_upload_seconds": limits.max_upload_seconds,
                "max_live_sessions": limits.max_live_sessions,
                "max_frame_samples": limits.max_frame_samples,
                "pitch_shift_range": s.pitch_shift_range,
            },
        }
    )


async def status(request: Request) -> Response:
    s = _state(request)
    return JSONResponse(
        {
            "live_sessions": s.live_sessions,
            "max_live_sessions": s.limits.max_live_sessions,
            "live": s.live_stats(),
            "batching": s.gatherer.describe() if s.gatherer is not None else None,
        }
    )


def _field(form: Any, name: str) -> Any:
    value = form.get(name)
    if isinstance(value, UploadFile):
        raise RequestError(f"the form field '{name}' must be text, not a file")
    return value


async def convert(request: Request) -> Response:
    s = _state(request)
    limits = s.limits
    length = request.headers.get("content-length")
    if length is not None and length.isdigit() and int(length) > limits.max_upload_bytes:
        raise RequestError(_too_large(limits.max_upload_bytes), 413)
    if not request.headers.get("content-type", "").startswith("multipart/form-data"):
        raise RequestError("send the audio file as multipart/form-data with the file in the field 'file'", 415)
    try:
        form = await request.form(max_files=1, max_fields=16)
    except BodyTooLarge:
        raise RequestError(_too_large(limits.max_upload_bytes), 413) from None
    except BodyTooSlow:
        raise RequestError(
            f"the upload came too slowly (the server takes at least {limits.min_upload_rate / 1000:g} kB/s "
            f"after {limits.upload_grace:g} s)",
            408,
        ) from None
    except ClientDisconnect:
        # Nobody is left to answer; one line for the log is all it is worth.
        client = request.client
        where = f" from {client.host}:{client.port}" if client else ""
        logging.getLogger("uvicorn.error").warning("an upload%s was abandoned by its client", where)
        return Response(status_code=400)
    except (MultiPartException, HTTPException) as e:  # Starlette reports its parser's refusals as either
        detail = str(getattr(e, "detail", None) or getattr(e, "message", None) or e).rstrip(".")
        raise RequestError(f"malformed upload: {detail[:1].lower()}{detail[1:]}") from None
    try:
        entry = s.catalog.get(_field(form, "model"))
        speaker = parse_speaker_value(entry, _field(form, "speaker"))
        pitch_shift = parse_pitch_shift(_field(form, "pitch_shift"))
        upload = form.get("file")
        if not isinstance(upload, UploadFile):
            raise RequestError("no file in the upload: send it in the form field 'file'")
        ident, directory = s.jobs.new_directory()
        name = display_name(upload.filename)
        try:
            await run_in_threadpool(_save, upload, directory / UPLOAD)
            seconds, rate, channels = await run_in_threadpool(s.jobs.probe, directory, name)
        except BaseException:
            shutil.rmtree(directory, ignore_errors=True)
            raise
    finally:
        await form.close()
    job = Job(ident, name, entry, speaker, pitch_shift, directory, seconds, rate, channels)
    s.jobs.submit(job)
    return JSONResponse(job.describe(), status_code=202, headers={"Location": f"/api/jobs/{ident}"})


def _too_large(limit: int) -> str:
    return f"the upload is larger than this server's limit of {limit / 1e6:g} MB"


def _save(upload: UploadFile, path: Any) -> None:
    upload.file.seek(0)
    with open(path, "xb") as out:
        shutil.copyfileobj(upload.file, out, 1 << 20)


async def job(request: Request) -> Response:
    return JSONResponse(_state(request).jobs.get(request.path_params["id"]).describe())


async def delete_job(request: Request) -> Response:
    _state(request).jobs.delete(request.path_params["id"])
    return Response(status_code=204)


def _finished(request: Request) -> Job:
    j = _state(request).jobs.get(request.path_params["id"])
    if j.state != "done":
        raise RequestError(
            f"this conversion has {'failed' if j.state == 'failed' else 'not finished yet'}", 409
        )
    return j


async def job_audio(request: Request) -> Response:
    j = _finished(request)
    which = request.path_params["which"]
    if which not in ("input", "output"):
        raise RequestError(f"no such file: {which[:40]}.wav (input.wav or output.wav)", 404)
    if which == "output":
        path, filename = j.directory / OUTPUT_WAV, j.download_name
    else:
        path, filename = j.directory / INPUT_WAV, j.name.rsplit(".", 1)[0] + ".wav"
    disposition = "attachment" if request.query_params.get("download") else "inline"
    return FileResponse(path, media_type="audio/wav", filename=filename, content_disposition_type=disposition)


async def job_pitch(request: Request) -> Response:
    j = _finished(request)
    return JSONResponse({"hop_seconds": 0.01, **(j.pitch or {})})


# Recordings one voice may be made from, in one upload.
MAX_VOICE_FILES = 64


async def make_voice(request: Request) -> Response:
    """Upload recordings (field 'files', each checked like a conversion's upload) and start making a voice."""
    s = _state(request)
    if not request.headers.get("content-type", "").startswith("multipart/form-data"):
        raise RequestError("send the recordings as multipart/form-data in the field 'files'", 415)
    try:
        form = await request.form(max_files=MAX_VOICE_FILES, max_fields=16)
    except BodyTooLarge:
        raise RequestError(_too_large(s.limits.max_upload_bytes), 413) from None
    except (MultiPartException, HTTPException) as e:
        detail = str(getattr(e, "detail", None) or getattr(e, "message", None) or e).rstrip(".")
        raise RequestError(f"malformed upload: {detail[:1].lower()}{detail[1:]}") from None
    try:
        name = (_field(form, "name") or "").strip()
        if not name:
            raise RequestError("the new voice needs a name")
        base = s.catalog.get(_field(form, "model"))
        quick = (_field(form, "quick") or "") in ("1", "true", "on")
        minutes = _field(form, "minutes")
        try:
            minutes = float(minutes) if minutes not in (None, "") else None
        except ValueError:
            raise RequestError(f"minutes must be a number, not '{str(minutes)[:20]}'") from None
        if minutes is not None and not 0 < minutes <= MAX_VOICE_MINUTES:
            raise RequestError(f"minutes must lie between 0 and {MAX_VOICE_MINUTES:g}")
        uploads = [f for f in form.getlist("files") if isinstance(f, UploadFile)]
        if not uploads:
            raise RequestError("no recordings in the upload: send them in the form field 'files'")
        ident, directory = s.jobs.new_directory()
        folder = directory / "recordings"
        folder.mkdir()
        try:
            for k, upload in enumerate(uploads):
                path = folder / f"{k:03d}-{re.sub(r'[^A-Za-z0-9._-]+', '_', display_name(upload.filename))[:60]}"
                await run_in_threadpool(_save, upload, path)
                await run_in_threadpool(s.jobs.probe_file, path, display_name(upload.filename))
            described = s.voices.start(folder, directory / "voice", name, base, quick, minutes)
        except BaseException:
            shutil.rmtree(directory, ignore_errors=True)
            raise
    finally:
        await form.close()
    return JSONResponse(described, status_code=202, headers={"Location": "/api/voices/job"})


# The longest training a page may ask for.
MAX_VOICE_MINUTES = 60.0


async def voice_job(request: Request) -> Response:
    return JSONResponse(_state(request).voices.describe())


async def cancel_voice(request: Request) -> Response:
    return JSONResponse(_state(request).voices.cancel())
