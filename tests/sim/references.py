"""Handoffs whose message is a reference record rather than the comment itself, written the way
the collaboration service writes them: comments on Gitee pull requests and GitLab merge requests,
and comments on Feishu, Lark, Notion and Google Docs documents. Each builder gives the artifact
(`object`) and the reference message that fit each other; tests then bind and sign the handoff
as for any other (see route_proofs).

    obj, message = gitee_comment(repo="owner/repo", repository_id=123, number=7, comment_id=99)
    task = route_proofs.handoff("t1", obj, binding_id, kind="gitee_comment_reference",
                                message=message)
"""

import json

from sim.route_proofs import artifact_id, compact

GITEE_HOST = "gitee.com"
FEISHU_OPEN_HOST = "open.feishu.cn"
LARK_OPEN_HOST = "open.larksuite.com"
NOTION_API_HOST = "api.notion.com"
NOTION_WEB = "https://www.notion.so/"
GOOGLE_DOCS_HOST = "docs.google.com"
GOOGLE_PATH_WORDS = {"document": "document", "spreadsheet": "spreadsheets",
                     "presentation": "presentation"}


def artifact(provider, instance, kind, native_id, url):
    return {"identity_version": 1, "instance": instance, "native_id": native_id,
            "provider": provider, "kind": kind,
            "externalId": artifact_id(provider, instance, kind, native_id), "url": url}


def gitee_comment(repo="owner/repo", repository_id=123, number=7, comment_id=99):
    url = f"https://{GITEE_HOST}/{repo}/pulls/{number}"
    obj = artifact("gitee", GITEE_HOST, "pull_request", f"{repository_id}_{number}", url)
    return obj, compact({"type": "gitee_comment_reference", "version": 1, "url": url,
                         "repo": repo, "repository_id": str(repository_id),
                         "number": str(number), "comment_id": str(comment_id)})


def gitlab_comment(instance="https://gitlab.example.com", path="group/project", project_id=55,
                   number=3, note_id=1001, discussion_id="d0c5a1"):
    url = f"{instance}/{path}/-/merge_requests/{number}"
    obj = artifact("gitlab", instance, "merge_request", f"{project_id}_{number}", url)
    return obj, compact({"type": "gitlab_comment_reference", "version": 1, "url": url,
                         "project_id": str(project_id), "number": str(number),
                         "note_id": str(note_id), "discussion_id": discussion_id,
                         "instance_url": instance})


def feishu_comment(provider="feishu", file_type="docx", token="doxcnAbc123", comment_id=7012,
                   reply_id=7013, action="add_reply"):
    host = LARK_OPEN_HOST if provider == "lark" else FEISHU_OPEN_HOST
    url = f"https://example.{provider}.test/{file_type}/{token}"
    obj = artifact(provider, host, file_type, token, url)
    return obj, compact({"type": f"{provider}_comment_reference", "version": 2,
                         "file_type": file_type, "file_token": token,
                         "comment_id": str(comment_id), "reply_id": str(reply_id),
                         "action": action, "url": url})


def notion_comment(page_id, block_id, comment_id, discussion_id, database_id=None,
                   property_id=None):
    """A page comment (version 2), or with `database_id` a database comment (version 3)."""
    native = database_id or page_id
    kind = "database" if database_id else "page"
    obj = artifact("notion", NOTION_API_HOST, kind, native, NOTION_WEB + native.replace("-", ""))
    ref = {"type": "notion_comment_reference", "version": 3 if database_id else 2,
           "page_id": page_id, "block_id": block_id, "comment_id": comment_id,
           "discussion_id": discussion_id, "url": NOTION_WEB + page_id.replace("-", "")}
    if database_id:
        ref["database_id"] = database_id
        if property_id:
            ref["property_id"] = property_id
    return obj, compact(ref)


def google_docs_comment(kind="document", document_id="1AbCdEf", comment_id="AAAAc1",
                        discussion_id=None, occurred_at=1700000000, action="created"):
    """Version 2, or version 1 when `discussion_id` names the thread."""
    url = f"https://{GOOGLE_DOCS_HOST}/{GOOGLE_PATH_WORDS.get(kind, kind)}/d/{document_id}/edit"
    obj = artifact("google", GOOGLE_DOCS_HOST, kind, document_id, url)
    ref = {"type": "google_docs_comment", "version": 1 if discussion_id else 2,
           "document_id": document_id, "comment_id": comment_id, "url": url,
           "occurred_at": occurred_at, "action": action}
    if discussion_id:
        ref["discussion_id"] = discussion_id
    return obj, compact(ref)


def prepared(message):
    """The members of a prepared message, in order."""
    return json.loads(message, object_pairs_hook=list)
