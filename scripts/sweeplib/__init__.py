# SPDX-License-Identifier: BSD-3-Clause
"""The benchmark runner behind ./scripts/sweep."""
