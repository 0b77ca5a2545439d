"""The XML-RPC fault that a call must raise, as (code, text)."""
import xmlrpc.client

import pytest


def fault_of(call):
    with pytest.raises(xmlrpc.client.Fault) as info:
        call()
    return info.value.faultCode, info.value.faultString
