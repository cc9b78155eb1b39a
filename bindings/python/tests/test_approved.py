"""The approved file: a HexImage (and flash_file) given the SHA-256 of the
file as sha256sum prints it loads that file only."""

import hashlib
import os

import pytest

import vellix


def sample_digest():
    with open(os.environ["VELLIX_SAMPLE_HEX"], "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.mark.parametrize("digest, error, words", [
    pytest.param(lambda d: d, None, None, id="its own digest"),
    pytest.param(lambda d: d.upper(), None, None, id="in capitals"),
    pytest.param(lambda d: ("0" if d[0] != "0" else "1") + d[1:], vellix.NotApproved, "not the approved file",
                 id="another file's"),
    pytest.param(lambda d: d[:-1], ValueError, "64 hex digits", id="a digit short"),
    pytest.param(lambda d: d[:-1] + "g", ValueError, "64 hex digits", id="not hex"),
    pytest.param(lambda d: bytes.fromhex(d), TypeError, "bytes", id="as bytes"),
])
def test_only_the_approved_file_loads(flash_library, flash_sim, digest, error, words):
    expected = digest(sample_digest())
    if error is None:
        with vellix.HexImage(flash_library, os.environ["VELLIX_SAMPLE_HEX"], sha256=expected) as image:
            assert image.records > 0
        return
    with pytest.raises(error, match=words) as caught:
        vellix.HexImage(flash_library, os.environ["VELLIX_SAMPLE_HEX"], sha256=expected)
    if error is vellix.NotApproved:
        # Both digests, so that the user sees which file is which.
        assert sample_digest() in str(caught.value) and expected in str(caught.value)
        assert caught.value.result == vellix.Result.SHA256_MISMATCH


def test_flash_file_refuses_another_file_before_any_device_is_touched(flash_library, flash_sim):
    with pytest.raises(vellix.NotApproved):
        vellix.flash_file(os.environ["VELLIX_SAMPLE_HEX"], library=flash_library, sha256="0" * 64)
    assert flash_sim.read_flash(0xF000, 16) == b"\xff" * 16
    assert vellix.flash_file(os.environ["VELLIX_SAMPLE_HEX"], library=flash_library, sha256=sample_digest()) > 0
